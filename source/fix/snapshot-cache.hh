// The clients' snapshot cache: one serialized tulk::model_state per host,
// port and repository, so that a long history need not be downloaded at
// every start. The editor and the proofreader share it.
//
// Format: the file holds the bytes of one snapshot exactly as a GET.MODEL
// reply or edge_model::view::dump_state gives them. Its path is
// get_cachepath() of the key "model_cache2" 0x01 host 0x01 port 0x01 repo
// (in $XDG_CACHE_HOME/Tulk). Only snapshots of more than
// SNAPSHOT_CACHE_THRESHOLD bytes are worth keeping.
//
// Writes go to a unique temporary file beside the cache file, are flushed
// to the disk and renamed over it, so a reader sees the old file or the new
// one, never a part. Two writers never share a temporary.
//
// Threads: no shared state; any thread. Errors: the cache is an
// optimisation, so save_cache_file reports failure by returning false
// (removing its temporary) and open_cache_file gives no stream for a file
// it cannot use. snapshot_cache_path gives the empty path when the cache
// folder cannot be made; the other functions take it for "no cache" (no
// file opens, none is written, none is left to drop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

#include "corelib/streambuf.hh"

namespace tulk {

inline constexpr std::uint64_t SNAPSHOT_CACHE_THRESHOLD = 16'777'216;

std::string snapshot_cache_key(std::string_view host, std::uint16_t port, std::string_view repo);
std::filesystem::path snapshot_cache_path(std::string_view host, std::uint16_t port, std::string_view repo);

// Writes everything from the stream's current read position to its end.
bool save_cache_file(const std::filesystem::path& path, std::streambuf& sb);
bool save_cache_file(const std::filesystem::path& path, std::span<const char> bytes);

// The cache file as a stream when it is a regular file that opens; null
// otherwise.
std::unique_ptr<Streambuf> open_cache_file(const std::filesystem::path& path);

// Removes a cache file that proved useless (broken or stale); a missing
// file is fine. Returns whether nothing is left at path.
bool drop_cache_file(const std::filesystem::path& path) noexcept;

}  // namespace tulk
