/*
 * Turns text and integers into the bytes of an outgoing header line, and splits a received line
 * into tag and arguments. Writing goes through put, which keeps counting past the storage limit;
 * parsing copies nothing, so its result points into the caller's bytes.
 */
#include "corelib/wire-format.hh"

#include "corelib/ascii-tables.hh"

#include <type_traits>

namespace tulk::connection::wire_PRIV {

MsgHdr::MsgHdr() : buf(new char[HDR_BUF_SIZE]()) {}

void MsgHdr::do_format(std::string_view s) {
  for (char c : s) put(c);
}

template <class T>
void do_format_int(MsgHdr& h, T v) {
  using U = std::make_unsigned_t<T>;
  // Negating in the unsigned type avoids overflow at the lowest value: for int -2147483648, mag
  // comes out as 2147483648.
  U mag = static_cast<U>(v);
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      h.put('-');
      mag = static_cast<U>(U(0) - mag);
    }
  }
  char scratch[24];
  int n = 0;
  do {
    scratch[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  while (n) h.put(scratch[--n]);
}

template void do_format_int<int>(MsgHdr&, int);
template void do_format_int<long long>(MsgHdr&, long long);
template void do_format_int<unsigned>(MsgHdr&, unsigned);
template void do_format_int<unsigned long long>(MsgHdr&, unsigned long long);

namespace {

enum : uint8_t { kLetter = 0, kDigit = 1, kDot = 2 };

// White space of the C locale, the line feed aside (it ends the line).
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Works on locals and stores them last, so a refusal changes nothing. "NO Not found." gives
// tag_len 2 and arg_off 3; an empty line passes with both 0.
bool hdr_info_base::parse(const void* first, const void* last) noexcept {
  const auto* p = static_cast<const unsigned char*>(first);
  const auto n = static_cast<std::uint32_t>(static_cast<const unsigned char*>(last) - p);
  std::uint32_t tag = 0, arg = 0;
  if (n > 0) {
    if (AsciiTables::char_class(p[0]) != kLetter) return false;
    std::uint32_t i = 1;
    uint8_t prev = kLetter;
    for (; i < n; ++i) {
      const uint8_t cls = AsciiTables::char_class(p[i]);
      if (cls > kDot) break;
      // "a..b" fails here, "a." after the loop.
      if (cls == kDot && prev == kDot) return false;
      prev = cls;
    }
    if (prev == kDot) return false;
    tag = i;
    if (i < n) {
      if (!blank(p[i])) return false;
      while (i < n && blank(p[i])) ++i;
    }
    arg = i;
  }
  line = static_cast<const char*>(first);
  len = n;
  tag_len = tag;
  arg_off = arg;
  return true;
}

}  // namespace tulk::connection::wire_PRIV
