// Durable replacement of a work-folder file: the new content goes to a
// temporary name beside it, is synced, renamed over the old file, and the
// folder is synced, so a crash leaves the old file or the new one, never
// half of one. Errors are std::runtime_error with the caller's text.
#pragma once

#include <cstdio>
#include <filesystem>

namespace tulk::convert {

// "<final>.tmp": the temporary name of a file being replaced.
std::filesystem::path temp_name(const std::filesystem::path& final_path);

// fflush and fsync of an open stream; false on failure.
bool sync_stream(std::FILE* f) noexcept;

// Syncs the folder holding path; throws err on failure.
void sync_parent(const std::filesystem::path& path, const char* err);

// Renames tmp to final_path and syncs the folder; throws err on failure
// (tmp is removed then).
void replace_with(const std::filesystem::path& tmp, const std::filesystem::path& final_path, const char* err);

}  // namespace tulk::convert
