// Gzip decompression of another stream buffer's bytes.
//
// FilterInput<GzipInfl> is the reading source behind
// Streambuf::inputFilter(src, "gzip"). It inflates one gzip member, reading
// the compressed bytes in place from src's get area and stepping src over
// exactly what it consumed, so that after the member src is positioned on
// the next byte. Data that ends early reads as a shorter stream; close()
// finishes the member and reports truncated or corrupt data (including a bad
// CRC) as std::system_error io_errc::stream. src is not owned: it must
// outlive the filter, which never closes it. One thread at a time.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <system_error>

#include "corelib/streambuf-impl.hh"

namespace tulk {

// A zlib inflate stream for the gzip format only.
class GzipInfl {
 public:
  // Throws std::system_error io_errc::stream with zlib's message.
  GzipInfl();
  ~GzipInfl();
  GzipInfl(const GzipInfl&) = delete;
  GzipInfl& operator=(const GzipInfl&) = delete;

  z_stream& z() noexcept { return _z; }
  bool ended() const noexcept { return _ended; }
  // inflateEnd; true when it succeeded.
  bool end() noexcept;

 private:
  z_stream _z{};
  bool _ended = false;
};

template <class Decoder>
class FilterInput;

template <>
class FilterInput<GzipInfl> {
 public:
  static constexpr bool mapping = false;

  explicit FilterInput(Streambuf& src) : _src(src), _buf(alloc_streambuf_buffer()) {}

  char* buffer() noexcept { return _buf.get(); }
  std::size_t fread(char* dst, std::size_t n, std::error_code& ec);
  // Bytes produced so far.
  std::int64_t position(std::error_code&) noexcept { return static_cast<std::int64_t>(_infl.z().total_out); }
  std::int64_t seek(std::int64_t, int, std::error_code& ec) noexcept {
    ec = std::error_code(ESPIPE, std::generic_category());
    return -1;
  }
  std::streamsize available() const noexcept { return _eof ? -1 : STREAMBUF_AHEAD; }
  void close(std::error_code& ec);

 private:
  // One inflate call into the output set in the z_stream.
  int step();

  Streambuf& _src;
  GzipInfl _infl;
  std::unique_ptr<char, free_deleter> _buf;
  bool _eof = false;  // the member's end has been decoded
};

}  // namespace tulk
