// File helpers: the rename-with-backup step of every whole-file rewrite,
// durable writes, output targets, file tests and file:// URLs. No shared state; any thread
// (two threads must not rewrite the same file at once).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace tulk {

// Keeps an existing `to` as "<to>@YYYY-MM-DD@HHMMSS" (its modification
// time, local), or "<that>-N" with the smallest N >= 1 that is free, so no
// earlier backup is ever overwritten. Then, when `from` is not null, fsyncs
// `from` and renames it to `to`, and syncs the folder. With `from`, the
// backup is a hard link and the rename replaces `to` in one step, so `to`
// is never missing (where hard links fail, `to` is moved aside first);
// without, `to` is moved aside. Throws std::runtime_error "rename(): <error>"
// or "link(): <error>" (or "fsync(): <error>", in which case nothing was
// moved).
void rename_with_backup(const char* from, const char* to);

// Flushes a file's data to the disk. Throws std::runtime_error
// "fsync(): <error>".
void fsync_file(const char* path);

// Rewrites `path` whole and durably: writes "<path>@new" (created with
// `mode`), fsyncs it, then rename_with_backup("<path>@new", path). Throws
// std::runtime_error on failure: while writing, "<path>@new" is removed and
// the old file is untouched; a failing rename leaves both versions on disk.
void write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// What stands at an output path (links followed): nothing or a regular
// file, written through a temporary and renamed; a folder, which takes no
// output; or anything else (a device, a pipe), written in place, since a
// rename over it would replace it with a plain file (/dev/null as root).
enum class output_target { file, folder, in_place };
output_target output_target_of(const std::string& path);

// fsync of an output written in place: pipes and some devices cannot be
// synced, and what they took is written. False (errno set) on another
// failure.
bool sync_in_place(int fd);

// 'd': is a directory, 'e': exists, 'f': is a regular file (links followed).
// A missing path gives false for any code; another stat failure throws
// std::runtime_error "stat error", another code "unknown code".
bool test_file(char code, const char* path);

// "file://" and the absolute path, percent-encoded except for unreserved
// characters and '/', when s names an existing entry; else "". Making a
// relative path absolute may throw std::filesystem::filesystem_error.
std::string to_url_if_path(std::string_view s);

}  // namespace tulk
