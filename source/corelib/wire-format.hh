// The bytes of the message protocol: header lines, marker blocks and chunk
// headers, and the codec pieces that write and read them.
//
// A message is a header line (a tag, optional arguments, LF), then a marker
// block that tells whether a body follows and in which form, then the body:
//
//   header only    CC 00 00
//   short body     AA 00 00 type16 len16, then len raw bytes
//   streamed body  99 00 00 type16 len64 (advisory), then chunk frames
//   chunk          80 00 00 n16 data, the final chunk 90 00 00 n16 data
//
// Integers are big-endian. A line is at most MAX_HEADER bytes with its LF;
// an empty line is a heartbeat and may stand wherever a frame may start.
//
// msg_hdr formats an outgoing line into its own 2048-byte buffer; bytes at
// positions from MAX_HEADER on are counted but not stored, so an over-long
// line keeps its true length and is refused when it is queued. msg_hdr_in
// describes a received line inside the connection's receive buffer; it is
// valid only while the callback that receives it runs. Plain values; no
// internal synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tulk::connection {

// Longest header line, its LF included.
inline constexpr std::size_t MAX_HEADER = 512;
// Size of an outgoing header's buffer (line plus marker block).
inline constexpr std::size_t HDR_BUF_SIZE = 2048;
// Most data bytes a sender puts into one chunk.
inline constexpr std::size_t CHUNK_MAX = 16384;

namespace wire {

// Marker bytes in the base form a header op stores; queueing finalises them.
inline constexpr unsigned char MARK_NONE = 0xC0;
inline constexpr unsigned char MARK_SHORT = 0xA0;
inline constexpr unsigned char MARK_STREAM = 0x90;
inline constexpr std::size_t MARK_NONE_LEN = 3;
inline constexpr std::size_t MARK_SHORT_LEN = 7;
inline constexpr std::size_t MARK_STREAM_LEN = 13;

// Chunk header: byte 0 is CHUNK_MORE, with CHUNK_FINAL_BIT on the last one.
inline constexpr unsigned char CHUNK_MORE = 0x80;
inline constexpr unsigned char CHUNK_FINAL_BIT = 0x10;
inline constexpr std::size_t CHUNK_HDR_LEN = 5;

// The wire form of a base marker byte: 0xC0, 0xA0, 0x90 -> 0xCC, 0xAA, 0x99.
constexpr unsigned char finalise(unsigned char b) { return static_cast<unsigned char>(b | (b >> 4)); }

inline void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put_u64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
inline std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace wire

// A received header line. line points at the first byte after an optional
// '*'; the LF there has been replaced by NUL.
struct msg_hdr_in {
  const char* line = nullptr;
  std::uint32_t len = 0;      // bytes of the line without its LF
  std::uint32_t tag_len = 0;  // bytes of the tag
  std::uint32_t arg_off = 0;  // first argument byte; len when there are none

  // True when the tag is exactly s.
  bool tag_is(const char* s) const noexcept { return tag() == std::string_view(s); }
  std::string_view tag() const noexcept { return {line, tag_len}; }
  std::string_view args() const noexcept { return {line + arg_off, len - arg_off}; }
  std::string_view text() const noexcept { return {line, len}; }
};

namespace wire_PRIV {

// An outgoing header line being formatted.
class MsgHdr {
 public:
  MsgHdr();
  MsgHdr(MsgHdr&&) noexcept = default;
  MsgHdr& operator=(MsgHdr&&) noexcept = default;

  // Appends one byte; stored only below MAX_HEADER, always counted.
  void put(char c) noexcept {
    if (length < MAX_HEADER) buf[length] = c;
    ++length;
  }
  void do_format(const char* s) { do_format(std::string_view(s)); }
  void do_format(const std::string& s) { do_format(std::string_view(s)); }
  void do_format(std::string_view s);
  template <class T>
  void do_format(T v) requires(std::is_integral_v<T> || std::is_enum_v<T>);

  // The tag, and when arguments follow one blank and the arguments joined
  // by ':'; then the LF.
  template <class... Args>
  void format_hdr(const char* tag, Args&&... args);
  // The first argument, then ':' and the argument for each further one.
  template <class First, class... Rest>
  void do_args(First&& first, Rest&&... rest) {
    do_format(std::forward<First>(first));
    do_formats(std::forward<Rest>(rest)...);
  }
  // ':' and the argument, for each argument.
  template <class... Args>
  void do_formats(Args&&... args) {
    ((put(':'), do_format(std::forward<Args>(args))), ...);
  }

  std::unique_ptr<char[]> buf;  // HDR_BUF_SIZE bytes, zero-filled
  std::uint32_t tag_end = 0;    // position of the blank (or of the LF)
  std::uint32_t line_end = 0;   // position of the LF
  std::uint32_t length = 0;     // bytes written so far, stored or not
};

// Appends v in decimal; instances for int, long long, unsigned int and
// unsigned long long.
template <class T>
void do_format_int(MsgHdr& h, T v);

template <class T>
void MsgHdr::do_format(T v) requires(std::is_integral_v<T> || std::is_enum_v<T>) {
  if constexpr (std::is_enum_v<T>) {
    do_format(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char>) {
    static_assert(!sizeof(T), "format a bool or a char as a number or a text");
  } else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) <= sizeof(int))
      do_format_int<int>(*this, v);
    else
      do_format_int<long long>(*this, v);
  } else {
    if constexpr (sizeof(T) <= sizeof(unsigned))
      do_format_int<unsigned>(*this, v);
    else
      do_format_int<unsigned long long>(*this, v);
  }
}

template <class... Args>
void MsgHdr::format_hdr(const char* tag, Args&&... args) {
  do_format(tag);
  tag_end = length;
  if constexpr (sizeof...(Args) > 0) {
    put(' ');
    do_args(std::forward<Args>(args)...);
  }
  line_end = length;
  put('\n');
}

// The parser of received lines; same fields as msg_hdr_in.
struct hdr_info_base : msg_hdr_in {
  // Parses [first, last), the line without its LF. False when it breaks the
  // rules of a header line; then the fields are unchanged.
  bool parse(const void* first, const void* last) noexcept;
};

}  // namespace wire_PRIV

// An outgoing header line, ready to be handed to a send operation.
class msg_hdr {
 public:
  template <class... Args>
  explicit msg_hdr(const char* tag, Args&&... args) {
    hdr.format_hdr(tag, std::forward<Args>(args)...);
  }
  wire_PRIV::MsgHdr hdr;
};

}  // namespace tulk::connection
