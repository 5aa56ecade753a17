/*
 * Writes to a temporary file beside the target and renames it over the target once complete; an
 * existing target that is no regular file is opened directly. write_stream turns stream failures
 * into a text, and each later step runs only while that text is empty, so the first failure is the
 * one reported. Mode, fsync and close come before the rename, so the final name never shows a
 * half-written file.
 */
#include "map/output-file.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <utility>
#include <vector>

#include "corelib/print.hh"
#include "corelib/swc-data.hh"
#include "map/fd.hh"

namespace tulk::map {
namespace {

namespace io = boost::iostreams;

constexpr std::streamsize kBuffer = 1 << 16;

[[noreturn]] void fail(const char* what, const std::string& path, const std::string& why) {
  print(what, path, ": ", why);
  report(what, std::quoted(path));
}

std::string errno_text() { return std::strerror(errno); }

// The mask can be read only by setting it, so it is put back at once. A mask of 022 gives 0644.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A temporary file next to the target, removed unless it was placed.
class TempFile {
 public:
  // mkostemp replaces the X characters inside _name, which therefore has to be writable and
  // declared before _fd.
  explicit TempFile(const std::string& target) : _name(template_for(target)), _fd(::mkostemp(_name.data(), O_CLOEXEC)) {}
  ~TempFile() {
    if (!_placed && _created) ::unlink(_name.data());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Fd& fd() { return _fd; }
  const char* name() const { return _name.data(); }
  void placed() { _placed = true; }

 private:
  static std::vector<char> template_for(const std::string& target) {
    const std::filesystem::path t(target);
    // Staying in the target's folder keeps the rename within one file system; out/a.swc gives
    // out/.a.swc.XXXXXX.
    const std::string name = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
    std::vector<char> v(name.begin(), name.end());
    v.push_back('\0');
    return v;
  }

  std::vector<char> _name;
  Fd _fd;
  // Remembered separately because _fd is -1 again after close, while a failed rename still leaves
  // a file to unlink.
  bool _created = _fd.get() >= 0;
  bool _placed = false;
};

// Runs fill on a stream over fd; the reason of a failure, empty on success.
std::string write_stream(int fd, bool gzip, const std::function<void(std::ostream&)>& fill) {
  try {
    io::filtering_ostream os;
    if (gzip) os.push(io::gzip_compressor(), kBuffer);
    // The descriptor must outlive the stream, since the caller still uses it and closes it through
    // Fd.
    os.push(io::file_descriptor_sink(fd, io::never_close_handle), kBuffer);
    fill(os);
    os.flush();
    if (!os) return "write error";
    // Closing the chain writes the gzip trailer.
    os.reset();
  } catch (const std::ios_base::failure& e) {
    return e.what();
  }
  return {};
}

}  // namespace

void write_output_file(const std::string& path, const std::function<void(std::ostream&)>& fill) {
  const bool gzip = has_gz_extension(path);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open file: ", path, errno_text());
    std::string why = write_stream(fd.get(), gzip, fill);
    if (why.empty() && !fd.close()) why = errno_text();
    if (!why.empty()) fail("failed to write file: ", path, why);
    return;
  }

  TempFile tmp(path);
  if (tmp.fd().get() < 0) fail("cannot open file: ", path, errno_text());
  std::string why = write_stream(tmp.fd().get(), gzip, fill);
  // mkostemp creates the file with mode 0600, so the intended mode has to be set explicitly.
  if (why.empty() && ::fchmod(tmp.fd().get(), exists ? st.st_mode & 07777 : new_file_mode()) != 0) why = errno_text();
  if (why.empty() && ::fsync(tmp.fd().get()) != 0) why = errno_text();
  if (why.empty() && !tmp.fd().close()) why = errno_text();
  if (why.empty() && ::rename(tmp.name(), path.c_str()) != 0) why = errno_text();
  if (!why.empty()) fail("failed to write file: ", path, why);
  // fail throws, so this is reached only after the rename; on earlier exits the destructor removes
  // the temporary file.
  tmp.placed();
}

}  // namespace tulk::map
