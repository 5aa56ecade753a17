// An output file written as "<path>.tmp" in the target's folder and moved
// over the target only when the writer commits it: a failed or abandoned
// write leaves an earlier file as it was (and creates none).
//
//   TempOutput out(path);               // std::system_error: not created
//   save(samples, out.stream());
//   out.commit();                       // flush, fsync, rename, folder sync
//
// The temporary is removed by the destructor unless committed. A target
// that exists and is neither a regular file nor a folder (a device, a pipe)
// is written directly, since renaming over it would replace /dev/null with
// a file; a folder is refused at once. One thread.
#pragma once

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace tulk::vivev {

class TempOutput {
 public:
  // Creates (or truncates) "<path>.tmp"; a symbolic link there is refused,
  // and so is a folder at path (std::system_error EISDIR).
  explicit TempOutput(std::string path);
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  std::ostream& stream() noexcept { return _os; }
  // Flushes; the bytes the temporary holds, or -1 after a write error.
  std::int64_t flushed_size();
  // Flushes, syncs, closes and renames over the target, then syncs the
  // folder. Throws std::system_error; the temporary is then removed.
  void commit();

  const std::string& path() const noexcept { return _path; }
  const std::string& temp_path() const noexcept { return _tmp; }

 private:
  std::string _path;
  std::string _tmp;
  int _fd = -1;
  boost::iostreams::stream<boost::iostreams::file_descriptor_sink> _os;
  bool _direct = false;  // a device or pipe, written in place
  bool _done = false;
};

}  // namespace tulk::vivev
