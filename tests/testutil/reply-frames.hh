// Frames as a protocol peer writes them, for tests that feed a client end
// bytes of their own: the reply line, then a body marker with a bare (no
// body), short (up to 64 KiB in one piece) or streamed body (chunks, the
// last one final). Big-endian sizes, as on the wire.
#pragma once

#include <string>

namespace tulk_test::frames {

inline std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string u64(unsigned long long v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v);
  return s;
}
inline std::string no_body(const std::string& line) { return line + "\n" + std::string("\xCC\0\0", 3); }
inline std::string short_body(const std::string& line, const std::string& body, unsigned type = 0) {
  return line + "\n" + std::string("\xAA\0\0", 3) + u16(type) + u16(static_cast<unsigned>(body.size())) + body;
}
inline std::string streamed(const std::string& line, unsigned long long declared, unsigned type = 1) {
  return line + "\n" + std::string("\x99\0\0", 3) + u16(type) + u64(declared);
}
inline std::string chunk(const std::string& data, bool final) {
  return std::string(1, final ? '\x90' : '\x80') + std::string(2, '\0') + u16(static_cast<unsigned>(data.size())) +
         data;
}

}  // namespace tulk_test::frames
