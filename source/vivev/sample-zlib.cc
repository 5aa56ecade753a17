#include "vivev/sample-zlib.hh"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <system_error>

namespace tulk::trace {
namespace {

// Input is handed to deflate in slices of this size.
constexpr std::size_t kSlice = 1024;
// The output grows when less than this is free before a deflate call.
constexpr std::size_t kMinRoom = 128;

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&_z, 5, Z_DEFLATED, 15 + 16, 9, Z_FILTERED) != Z_OK) throw std::runtime_error("error Init2");
  }
  ~Deflater() {
    if (!_ended) deflateEnd(&_z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates every byte of [p, p + n) without flushing.
  void feed(const std::uint8_t* p, std::size_t n, const char* error) {
    _z.next_in = const_cast<Bytef*>(p);
    _z.avail_in = static_cast<uInt>(n);
    while (_z.avail_in > 0)
      if (step(Z_NO_FLUSH) != Z_OK) throw std::runtime_error(error);
  }

  std::vector<std::uint8_t> finish() {
    for (;;) {
      const int r = step(Z_FINISH);
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("err finish");
    }
    _ended = true;
    if (deflateEnd(&_z) != Z_OK) throw std::runtime_error("error End");
    return std::move(_out);
  }

 private:
  int step(int flush) {
    if (_out.size() - _used < kMinRoom) {
      try {
        _out.resize(_out.size() + kZlibBlock);
      } catch (const std::bad_alloc&) {
        throw std::runtime_error("failed to alloc buf");
      }
    }
    _z.next_out = _out.data() + _used;
    _z.avail_out = static_cast<uInt>(_out.size() - _used);
    const int r = deflate(&_z, flush);
    _used = _out.size() - _z.avail_out;
    return r;
  }

  z_stream _z{};
  bool _ended = false;
  std::vector<std::uint8_t> _out = std::vector<std::uint8_t>(kZlibBlock);
  std::size_t _used = 0;
};

class Inflater {
 public:
  explicit Inflater(const std::vector<std::uint8_t>& v) {
    if (inflateInit2(&_z, 15 + 16) != Z_OK) throw std::system_error(std::io_errc::stream, "inflateInit2");
    _z.next_in = const_cast<Bytef*>(v.data());
    _z.avail_in = static_cast<uInt>(v.size());
  }
  ~Inflater() { inflateEnd(&_z); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates into [p, p + n): how many bytes came out, and whether the
  // member ended. Stops when the room is full or the input is used up.
  std::pair<std::size_t, bool> into(std::uint8_t* p, std::size_t n) {
    _z.next_out = p;
    _z.avail_out = static_cast<uInt>(n);
    for (;;) {
      const int r = inflate(&_z, Z_NO_FLUSH);
      const std::size_t got = n - _z.avail_out;
      if (r == Z_STREAM_END) return {got, true};
      if (r == Z_BUF_ERROR || (r == Z_OK && (_z.avail_out == 0 || _z.avail_in == 0))) return {got, false};
      if (r != Z_OK) throw std::system_error(std::io_errc::stream, _z.msg ? _z.msg : "inflate");
    }
  }

 private:
  z_stream _z{};
};

}  // namespace

std::vector<std::uint8_t> compress_zlib(const void* data, std::size_t n) {
  Deflater d;
  const auto* p = static_cast<const std::uint8_t*>(data);
  const std::size_t whole = n - n % kSlice;
  for (std::size_t at = 0; at < whole; at += kSlice) d.feed(p + at, kSlice, "error deflate");
  if (n > whole) d.feed(p + whole, n - whole, "error deflate2");
  return d.finish();
}

bool decompress_zlib(void* dest, std::size_t n, const std::vector<std::uint8_t>& v) {
  Inflater inf(v);
  const auto [got, ended] = inf.into(static_cast<std::uint8_t*>(dest), n);
  if (ended) return got == n;
  if (got < n) return false;
  // The room is full: one more byte means the member is too long.
  std::array<std::uint8_t, 64> probe;
  const auto [more, end2] = inf.into(probe.data(), probe.size());
  return more == 0 && end2;
}

}  // namespace tulk::trace
