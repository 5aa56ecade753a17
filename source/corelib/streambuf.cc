/*
 * Implements the sources behind the stream buffer templates, the in-memory span reader and the
 * factories that join a source or sink to its template. C library failures leave StdFile's methods
 * as error codes, while its constructor throws. StdFile also remembers the end of the file, which
 * ties reading to seeking: after the end, reads give nothing until a seek succeeds.
 */
#include "corelib/streambuf.hh"

#include <sys/types.h>

#include <new>

#include "corelib/streambuf-impl.hh"

namespace tulk {

std::unique_ptr<char, free_deleter> alloc_streambuf_buffer() {
  std::unique_ptr<char, free_deleter> b(static_cast<char*>(std::malloc(STREAMBUF_SIZE)));
  if (!b) throw std::bad_alloc();
  return b;
}

// The buffer is allocated first, so a failed allocation leaves no open file behind.
StdFile::StdFile(const char* path, const char* mode) : _buf(alloc_streambuf_buffer()) {
  _file = std::fopen(path, mode);
  if (!_file) throw std::system_error(errno_code(errno), path);
  // The stream buffer's own buffer is the only one.
  if (std::setvbuf(_file, nullptr, _IONBF, 0) != 0) {
    // The destructor does not run when a constructor throws, so the file is closed here; errno is
    // saved first because fclose may change it.
    int e = errno;
    std::fclose(_file);
    throw std::system_error(errno_code(e), path);
  }
}

StdFile::~StdFile() {
  if (_file) std::fclose(_file);
}

std::size_t StdFile::fread(char* dst, std::size_t n, std::error_code& ec) {
  TULK_INVARIANT(_file);
  if (_eof || n == 0) return 0;
  std::size_t got = std::fread(dst, 1, n, _file);
  // A short count means an error or the end; the bytes that did arrive are returned in both cases.
  if (got < n) {
    if (std::ferror(_file)) {
      ec = errno_code(errno);
    } else {
      TULK_INVARIANT(std::feof(_file));
      _eof = true;
    }
  }
  return got;
}

void StdFile::fwrite(const char* src, std::size_t n, std::error_code& ec) {
  TULK_INVARIANT(_file);
  if (n == 0) return;
  if (std::fwrite(src, 1, n, _file) < n) {
    ec = errno_code(errno);
    TULK_INVARIANT(::ferror(_file));
  }
}

void StdFile::flush(std::error_code& ec) {
  if (std::fflush(_file) != 0) ec = errno_code(errno);
}

std::int64_t StdFile::position(std::error_code& ec) {
  off_t p = ::ftello(_file);
  if (p < 0) ec = errno_code(errno);
  return p;
}

std::int64_t StdFile::seek(std::int64_t off, int origin, std::error_code& ec) {
  if (::fseeko(_file, static_cast<off_t>(off), origin) != 0) {
    ec = errno_code(errno);
    return -1;
  }
  _eof = false;
  return position(ec);
}

void StdFile::close(std::error_code& ec) {
  TULK_INVARIANT(_file);
  // The handle is given up before fclose, which ends its use even on failure, so the destructor
  // cannot close it again.
  std::FILE* f = std::exchange(_file, nullptr);
  if (std::fclose(f) != 0) ec = errno_code(errno);
}

std::int64_t MemFileIn::seek(std::int64_t off, int origin, std::error_code& ec) {
  TULK_INVARIANT(origin == SEEK_SET || origin == SEEK_CUR || origin == SEEK_END);
  const std::int64_t len = static_cast<std::int64_t>(_file.length());
  const std::int64_t base =
      origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<std::int64_t>(_off) : len;
  // Compared without forming base + off, which could overflow. At offset 40 of 100 bytes, SEEK_CUR
  // takes -40 to 60; landing exactly on the end is allowed.
  if (off < -base || off > len - base) {
    ec = errno_code(EINVAL);
    return -1;
  }
  _off = static_cast<std::uint64_t>(base + off);
  _eof = _off >= _file.length();
  return static_cast<std::int64_t>(_off);
}

void span_streambuf::close() { setg(nullptr, nullptr, nullptr); }

span_streambuf::pos_type span_streambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                 std::ios_base::openmode which) {
  // Only moves relative to the current position work, and others return -1 without throwing. With
  // 4 of 10 bytes read, off may run from -4 to 6, and off 0 just reports position 4.
  if (dir != std::ios_base::cur || !(which & std::ios_base::in) || off < eback() - gptr() || off > egptr() - gptr())
    return pos_type(off_type(-1));
  setg(eback(), gptr() + off, egptr());
  return pos_type(gptr() - eback());
}

std::unique_ptr<Streambuf> make_streambuf(mem_file&& file) {
  return std::make_unique<Streambuf_Input<MemFileIn>>(std::move(file));
}

std::unique_ptr<Streambuf> make_streambuf(const char* path) {
  // The file is opened in the source's constructor, so a failed open throws from here.
  return std::make_unique<Streambuf_Input<StdFile>>(path, "rb");
}

std::unique_ptr<Streambuf> make_output_streambuf(const char* path, const char* mode) {
  return std::make_unique<Streambuf_Output<StdFile>>(path, mode);
}

}  // namespace tulk
