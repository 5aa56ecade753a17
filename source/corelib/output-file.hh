// Whole-file output through a temporary: the file appears complete or not
// at all, so a failed run leaves an earlier file as it was (tulk-map's
// outputs, tulk-export's SWC files).
//
//   tulk::write_output_file("out.swc.gz", [&](std::ostream& os) { ... });
//   tulk::write_output_file_at(dirfd, "000@a.swc", {.gzip = true}, fill);
//
// One call per file, any thread; the caller owns the folder descriptor.
#pragma once

#include <functional>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string>

namespace tulk {

// The chain in front of the file.
struct output_file_options {
  bool gzip = false;
  int gzip_level = -1;  // zlib's default; window bits 15, memory level 8
  std::streamsize buffer = 1 << 16;
};

// What write_output_file throws for its own failures; the stage tells an
// output that could not be opened from one that could not be completed.
class output_file_error : public std::runtime_error {
 public:
  enum class stage { open, write };
  output_file_error(stage s, const std::string& what) : std::runtime_error(what), _stage(s) {}
  stage where() const noexcept { return _stage; }

 private:
  stage _stage;
};

// Writes the file through fill. A new or regular file is written under a
// temporary name in its folder, flushed to the disk and renamed into place;
// it keeps the mode of the file it replaces. Anything else that exists (a
// device, a pipe) is written directly. Throws output_file_error "cannot
// open file: <path>" when the file cannot be created, "failed to write
// file: <path>" when writing, flushing or renaming fails, the path as
// std::quoted writes it; other exceptions of fill pass through. The
// temporary file is removed on every failure. The first form compresses
// when the name has the extension ".gz".
void write_output_file(const std::string& path, const std::function<void(std::ostream&)>& fill);
void write_output_file(const std::string& path, const output_file_options& opts,
                       const std::function<void(std::ostream&)>& fill);

// The same for the entry name (no '/') of the folder dirfd: the temporary
// is created inside it with O_EXCL|O_NOFOLLOW and renamed within it, so no
// symbolic link or other name redirects the write; whatever entry is
// called name is replaced, never followed. The caller syncs the folder
// (once for many files: a sync per file costs more than the writing).
void write_output_file_at(int dirfd, const std::string& name, const output_file_options& opts,
                          const std::function<void(std::ostream&)>& fill);

}  // namespace tulk
