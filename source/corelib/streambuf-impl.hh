// The stream buffer templates and the file and memory-file sources.
//
// Streambuf_Input<Source> reads from one of two kinds of source:
//  - a reading source fills its own 8192-byte buffer (fread into it), which
//    becomes the get area: StdFile, the gzip filter;
//  - a mapping source hands out spans of its own memory, which become the
//    get area without copying: MemFileIn, the archive reader.
// Both report the position of the next byte they have not handed out, seek
// as far as they can (failing with an error code otherwise) and say how many
// bytes are ready. Reads of at least 8192 bytes beyond the buffered ones
// bypass the buffer in multiples of 8192.
//
// Streambuf_Output<StdFile> writes through its 8192-byte buffer.
//
// The members that take a std::error_code set it instead of throwing; the
// std::streambuf overrides throw std::system_error with it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"

namespace tulk {

inline constexpr std::size_t STREAMBUF_SIZE = 8192;
// What showmanyc promises for a source that cannot know its rest.
inline constexpr std::streamsize STREAMBUF_AHEAD = 16384;

inline void throw_if(const std::error_code& ec) {
  if (ec) throw std::system_error(ec);
}

inline std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// A stream position, or the error thrown.
inline std::streambuf::pos_type checked_pos(std::int64_t p, const std::error_code& ec) {
  throw_if(ec);
  return std::streambuf::pos_type(std::streambuf::off_type(p));
}

// The fseek origin of a seek direction.
inline int c_origin(std::ios_base::seekdir dir) noexcept {
  return dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
}

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// An 8192-byte buffer from malloc; throws std::bad_alloc.
std::unique_ptr<char, free_deleter> alloc_streambuf_buffer();

// A C file opened unbuffered, with the stream buffer's 8192-byte buffer.
class StdFile {
 public:
  static constexpr bool mapping = false;

  // Throws std::system_error (errno) when the file does not open.
  StdFile(const char* path, const char* mode);
  ~StdFile();
  StdFile(const StdFile&) = delete;
  StdFile& operator=(const StdFile&) = delete;

  char* buffer() noexcept { return _buf.get(); }
  std::size_t fread(char* dst, std::size_t n, std::error_code& ec);
  void fwrite(const char* src, std::size_t n, std::error_code& ec);
  void flush(std::error_code& ec);
  std::int64_t position(std::error_code& ec);
  std::int64_t seek(std::int64_t off, int origin, std::error_code& ec);
  std::streamsize available() const noexcept { return _eof ? -1 : STREAMBUF_AHEAD; }
  void close(std::error_code& ec);

 private:
  std::FILE* _file = nullptr;
  std::unique_ptr<char, free_deleter> _buf;
  bool _eof = false;
};

// Maps the pages of a memory file one span at a time.
class MemFileIn {
 public:
  static constexpr bool mapping = true;
  static constexpr bool knows_rest = true;

  explicit MemFileIn(mem_file&& file) noexcept : _file(std::move(file)) {}

  std::span<const char> map(std::error_code&) {
    std::span<const char> s = _file.map(_off);
    _off += s.size();
    if (s.empty()) _eof = true;
    return s;
  }
  void unmap(std::size_t n) noexcept { _off -= n; }
  // The bytes from off past the ones handed out, up to the end of their
  // page; nothing is handed out.
  std::span<const char> peek(std::uint64_t off) const noexcept {
    if (off >= _file.length() - _off) return {};
    return _file.map(_off + off);
  }
  std::int64_t position(std::error_code&) const noexcept { return static_cast<std::int64_t>(_off); }
  std::int64_t seek(std::int64_t off, int origin, std::error_code& ec);
  std::streamsize available() const noexcept {
    std::uint64_t rest = _file.length() - _off;
    return rest > 0 ? static_cast<std::streamsize>(rest) : -1;
  }
  void close(std::error_code&) {
    TULK_INVARIANT(_open);
    _open = false;
    _file.reset();
    _off = 0;
  }

 private:
  mem_file _file;
  std::uint64_t _off = 0;  // next byte not handed out
  bool _eof = false;
  bool _open = true;
};

template <class Source>
class Streambuf_Input final : public Streambuf {
 public:
  template <class... Args>
  explicit Streambuf_Input(Args&&... args) : _src(std::forward<Args>(args)...) {
    empty_get_area();
  }

  Source& source() noexcept { return _src; }

  std::int64_t known_rest() const noexcept override {
    if constexpr (requires { Source::knows_rest; }) {
      const std::streamsize more = _src.available();
      return left() + (more < 0 ? 0 : more);
    } else {
      return -1;
    }
  }

  std::span<const char> rest_at(std::uint64_t off) const noexcept override {
    const auto buffered = static_cast<std::uint64_t>(left());
    if (off < buffered) return {gptr() + off, static_cast<std::size_t>(buffered - off)};
    if constexpr (requires { _src.peek(off); })
      return _src.peek(off - buffered);
    else
      return {};
  }

  // The position of the next byte the reader gets.
  std::int64_t ftell(std::error_code& ec) {
    std::int64_t p = _src.position(ec);
    return ec ? -1 : p - left();
  }
  // A real seek of the source (origin SEEK_SET, SEEK_CUR or SEEK_END); on
  // success the get area is emptied and the new position returned.
  std::int64_t fseek(std::int64_t off, int origin, std::error_code& ec) {
    if (origin == SEEK_CUR) off -= left();
    std::int64_t p = _src.seek(off, origin, ec);
    if (ec) return -1;
    empty_get_area();
    return p;
  }
  int_type underflow_(std::error_code& ec) {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if constexpr (Source::mapping) {
      std::span<const char> s = _src.map(ec);
      // The get area is only read from; it points into the source's memory.
      // At the end the last span stays, all read, so that a reader can
      // still step back over it (a record decoder gives back what it read
      // beyond its record; the archive source cannot seek).
      if (!s.empty()) {
        char* p = const_cast<char*>(s.data());
        setg(p, p, p + s.size());
      }
    } else {
      char* b = _src.buffer();
      std::size_t n = _src.fread(b, STREAMBUF_SIZE, ec);
      setg(b, b, b + n);
    }
    if (ec || gptr() == egptr()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
  }

  void close() override {
    empty_get_area();
    std::error_code ec;
    _src.close(ec);
    throw_if(ec);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    std::error_code ec;
    if (dir == std::ios_base::cur && off >= -(gptr() - eback()) && off <= egptr() - gptr()) {
      setg(eback(), gptr() + off, egptr());
      std::int64_t p = ftell(ec);
      return checked_pos(p, ec);
    }
    std::int64_t p = fseek(off, c_origin(dir), ec);
    return checked_pos(p, ec);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    std::error_code ec;
    std::int64_t p = fseek(off_type(pos), SEEK_SET, ec);
    return checked_pos(p, ec);
  }
  int sync() override { return 0; }
  std::streamsize showmanyc() override {
    TULK_INVARIANT(egptr() == gptr());
    return _src.available();
  }
  std::streamsize xsgetn(char* dst, std::streamsize n) override {
    std::streamsize avail = left();
    if (n < avail + static_cast<std::streamsize>(STREAMBUF_SIZE)) return std::streambuf::xsgetn(dst, n);
    if (avail > 0) std::memcpy(dst, gptr(), static_cast<std::size_t>(avail));
    empty_get_area();
    std::size_t rest = static_cast<std::size_t>(n - avail);
    std::size_t bulk = rest / STREAMBUF_SIZE * STREAMBUF_SIZE;
    std::error_code ec;
    std::size_t got = read_direct(dst + avail, bulk, ec);
    throw_if(ec);
    std::streamsize done = avail + static_cast<std::streamsize>(got);
    if (got == bulk && rest > bulk)
      done += std::streambuf::xsgetn(dst + done, static_cast<std::streamsize>(rest - bulk));
    return done;
  }
  int_type underflow() override {
    std::error_code ec;
    int_type c = underflow_(ec);
    throw_if(ec);
    return c;
  }
  int_type pbackfail(int_type c) override {
    std::error_code ec;
    if (gptr() > eback()) {
      setg(eback(), gptr() - 1, egptr());
    } else {
      // Back to the byte before the get area, and refill from there.
      std::int64_t p = _src.position(ec);
      throw_if(ec);
      p -= egptr() - eback();
      _src.seek(p - 1, SEEK_SET, ec);
      throw_if(ec);
      empty_get_area();
      underflow_(ec);
      throw_if(ec);
    }
    return traits_type::eq_int_type(c, traits_type::eof()) ? 0 : c;
  }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  std::streamsize left() const noexcept { return egptr() - gptr(); }

  void empty_get_area() noexcept {
    char* p = nullptr;
    if constexpr (!Source::mapping) p = _src.buffer();
    setg(p, p, p);
  }

  std::size_t read_direct(char* dst, std::size_t n, std::error_code& ec) {
    if constexpr (Source::mapping) {
      std::size_t got = 0;
      while (got < n) {
        std::span<const char> s = _src.map(ec);
        if (ec || s.empty()) break;
        std::size_t k = std::min(s.size(), n - got);
        std::memcpy(dst + got, s.data(), k);
        if (k < s.size()) _src.unmap(s.size() - k);
        got += k;
      }
      return got;
    } else {
      return _src.fread(dst, n, ec);
    }
  }

  Source _src;
};

template <class Sink>
class Streambuf_Output final : public Streambuf {
 public:
  template <class... Args>
  explicit Streambuf_Output(Args&&... args) : _sink(std::forward<Args>(args)...) {
    std::error_code ec;
    prepare(ec);
  }
  ~Streambuf_Output() override {
    std::error_code ec;
    if (_open) flush_buffer(ec);
  }

  Sink& sink() noexcept { return _sink; }

  // Writes the put area and empties it.
  void flush_buffer(std::error_code& ec) {
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n > 0) _sink.fwrite(pbase(), n, ec);
    prepare(ec);
  }
  // The put area becomes the whole buffer.
  void prepare(std::error_code&) noexcept { setp(_sink.buffer(), _sink.buffer() + STREAMBUF_SIZE); }
  std::int64_t ftell(std::error_code& ec) {
    std::int64_t p = _sink.position(ec);
    return ec ? -1 : p + (pptr() - pbase());
  }
  std::int64_t fseek(std::int64_t off, int origin, std::error_code& ec) {
    flush_buffer(ec);
    if (ec) return -1;
    _sink.seek(off, origin, ec);
    return ec ? -1 : _sink.position(ec);
  }

  void close() override {
    TULK_INVARIANT(_open);
    std::error_code ec, ec_close;
    flush_buffer(ec);
    _open = false;
    setp(nullptr, nullptr);
    _sink.close(ec_close);
    throw_if(ec ? ec : ec_close);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::out)) return pos_type(off_type(-1));
    std::error_code ec;
    std::int64_t p;
    if (dir == std::ios_base::cur && off == 0) {
      p = ftell(ec);
    } else {
      p = fseek(off, c_origin(dir), ec);
    }
    return checked_pos(p, ec);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::out)) return pos_type(off_type(-1));
    std::error_code ec;
    std::int64_t p = fseek(off_type(pos), SEEK_SET, ec);
    return checked_pos(p, ec);
  }
  int sync() override {
    std::error_code ec;
    flush_buffer(ec);
    if (!ec) _sink.flush(ec);
    throw_if(ec);
    return 0;
  }
  std::streamsize showmanyc() override { return -1; }
  std::streamsize xsgetn(char*, std::streamsize) override { return 0; }
  int_type underflow() override { return traits_type::eof(); }
  int_type pbackfail(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char* src, std::streamsize n) override {
    std::streamsize room = epptr() - pptr();
    if (n < room + static_cast<std::streamsize>(STREAMBUF_SIZE)) return std::streambuf::xsputn(src, n);
    std::memcpy(pptr(), src, static_cast<std::size_t>(room));
    pbump(static_cast<int>(room));
    std::error_code ec;
    flush_buffer(ec);
    throw_if(ec);
    std::size_t rest = static_cast<std::size_t>(n - room);
    std::size_t bulk = rest / STREAMBUF_SIZE * STREAMBUF_SIZE;
    _sink.fwrite(src + room, bulk, ec);
    throw_if(ec);
    std::memcpy(pptr(), src + room + bulk, rest - bulk);
    pbump(static_cast<int>(rest - bulk));
    return n;
  }
  int_type overflow(int_type c) override {
    std::error_code ec;
    flush_buffer(ec);
    throw_if(ec);
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

 private:
  Sink _sink;
  bool _open = true;
};

}  // namespace tulk
