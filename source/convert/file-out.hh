// An output file written under "<path>-temp" and moved over path only once
// it is complete and on the disk: open, write, fflush, fsync, close,
// rename, then sync the folder (the current one when path has no folder
// part). A temporary left unfinished is removed by the destructor, so a
// failure never leaves a partial file under either name. A path that
// exists and is neither a regular file nor a folder (a device, a pipe) is
// written directly: renaming over it would replace /dev/null with a file.
//
//   durable_output out(path);
//   if (!out.open()) ... ; std::fwrite(..., out.file());
//   if (!out.commit()) ...
//
// One owner, one thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tulk::convert {

class durable_output {
 public:
  explicit durable_output(std::filesystem::path path);
  ~durable_output();
  durable_output(const durable_output&) = delete;
  durable_output& operator=(const durable_output&) = delete;

  // Creates the temporary ("wb"), or opens a device directly; false when
  // it cannot (a folder included).
  bool open();
  std::FILE* file() const noexcept { return _f; }
  const std::filesystem::path& temp_path() const noexcept { return _temp; }

  // Flushes and syncs the temporary; false on failure (the file stays open).
  bool sync();
  // Closes the temporary; false when closing fails.
  bool close();
  // Renames the closed temporary over the path and syncs the folder.
  bool place();
  // sync, close and place.
  bool commit() { return sync() && close() && place(); }

 private:
  std::filesystem::path _path, _temp;
  std::FILE* _f = nullptr;
  bool _placed = false;
  bool _direct = false;  // a device or pipe, written in place
};

}  // namespace tulk::convert
