// Stream buffers with an explicit close(), over files, memory files, bytes in
// memory, archive streams and gzip input.
//
// Every record decoder reads from a std::streambuf; these are the ones the
// core hands out, as owning pointers. Failures are thrown as
// std::system_error (errno values in the generic category for file calls,
// EINVAL or ESPIPE for seeks a source cannot do, io_errc::stream for bad
// gzip data). close() ends the use of the source and reports what went wrong
// at the end; after it only destruction is allowed. A stream buffer is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <streambuf>

namespace tulk {

class mem_file;

class Streambuf : public std::streambuf {
 public:
  ~Streambuf() override = default;

  virtual void close() = 0;

  // For the name "gzip": a new stream buffer that inflates one gzip member
  // read from src's current position, leaving src right after it. src is
  // not owned and must outlive the filter. Any other name: null.
  static std::unique_ptr<Streambuf> inputFilter(Streambuf& src, const char* name);

  // The unread part of the get area, and stepping over n bytes of it, for
  // readers that consume the buffered bytes in place.
  std::span<const char> pending() const noexcept {
    return {gptr(), static_cast<std::size_t>(egptr() - gptr())};
  }
  void consume(std::size_t n) noexcept { setg(eback(), gptr() + n, egptr()); }

  // The bytes left to read when the source knows them exactly (a memory
  // file), else -1. Lets a decoder trust a count the input can hold.
  virtual std::int64_t known_rest() const noexcept { return -1; }

  // The unread bytes from off bytes past the next one, as far as they lie
  // in one piece of memory: within the get area, or beyond it for a source
  // that maps its memory (a memory file). Empty past the end and where the
  // bytes are not in memory yet. Several threads may ask at once while the
  // stream is not read.
  virtual std::span<const char> rest_at(std::uint64_t off) const noexcept {
    const auto left = static_cast<std::uint64_t>(egptr() - gptr());
    if (off >= left) return {};
    return {gptr() + off, static_cast<std::size_t>(left - off)};
  }
};

// Reads bytes held in memory by the caller, who keeps them alive and
// unchanged while it reads; reset() starts on other bytes. Steps back
// within them; knows its rest, so records are decoded in place.
class span_streambuf final : public Streambuf {
 public:
  span_streambuf() = default;
  explicit span_streambuf(std::span<const char> bytes) { reset(bytes); }
  void reset(std::span<const char> bytes) noexcept {
    char* b = const_cast<char*>(bytes.data());
    setg(b, b, b + bytes.size());
  }
  void close() override;
  std::int64_t known_rest() const noexcept override { return egptr() - gptr(); }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
};

// Reads the memory file from offset 0 without copying; keeps it alive.
std::unique_ptr<Streambuf> make_streambuf(mem_file&& file);
// Opens a file for reading ("rb").
std::unique_ptr<Streambuf> make_streambuf(const char* path);
// Opens a file for writing with an fopen mode ("wb", "ab", "r+b", ...).
std::unique_ptr<Streambuf> make_output_streambuf(const char* path, const char* mode = "wb");

}  // namespace tulk
