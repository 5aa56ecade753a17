/*
 * Converts bytes to hexadecimal text and back, and numbers to text that sorts by value. The hash
 * function formats its digest through dump_binary(); the other functions write into buffers the
 * caller provides and must size.
 */
#include "corelib/encode.hh"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

#include "corelib/ascii-tables.hh"

namespace tulk {

std::string calculate_sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string hex(2 * len, '\0');
  dump_binary(hex.data(), digest, static_cast<int>(len));
  return hex;
}

void dump_binary(char* out, const unsigned char* in, int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    *out++ = kDigits[in[i] >> 4];
    *out++ = kDigits[in[i] & 0xF];
  }
}

bool parse_binary(unsigned char* out, const char* in, int n) {
  for (int i = 0; i < n; ++i) {
    const uint8_t hi = AsciiTables::digit(static_cast<unsigned char>(in[2 * i]));
    // digit() gives a value above 15 for a character that is not hexadecimal. For "4f" the halves
    // are 4 and 15, which combine to 79.
    if (hi > 15) return false;
    const uint8_t lo = AsciiTables::digit(static_cast<unsigned char>(in[2 * i + 1]));
    if (lo > 15) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string_view to_string_lex(std::array<char, 32>& buf, uint64_t n) {
  // Room for 20 digits and the NUL behind the length character.
  const auto [end, ec] = std::to_chars(buf.data() + 1, buf.data() + buf.size() - 1, n);
  (void)ec;  // cannot fail: 20 digits always fit
  *end = '\0';
  const auto digits = end - (buf.data() + 1);
  // 64 is '@', so 1 digit gives 'A' and 20 give 'T'. The length decides first: "A9" sorts before
  // "B10", while plain "10" would sort before "9".
  buf[0] = static_cast<char>(64 + digits);
  return {buf.data(), static_cast<size_t>(digits + 1)};
}

}  // namespace tulk
