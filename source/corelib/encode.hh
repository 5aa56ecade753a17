// Small encodings: hexadecimal dump and parse, SHA-256 in hexadecimal, and
// numbers as texts that sort like the numbers. No shared state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulk {

// 64 lower-case hexadecimal digits of the SHA-256 digest of the bytes.
std::string calculate_sha256(std::string_view data);

// Writes the 2n lower-case hex digits of n bytes (high nibble first) to out;
// no terminator.
void dump_binary(char* out, const unsigned char* in, int n);

// Reads 2n hex digits (either case) into n bytes. Returns false at the first
// pair that is not hexadecimal, keeping the bytes already written; true
// otherwise (also for n <= 0).
bool parse_binary(unsigned char* out, const char* in, int n);

// One length character ('@' + number of digits) and the decimal digits of n,
// NUL-terminated in buf; the view covers length character and digits. Byte
// order of the texts equals numeric order: 7 -> "A7", 42 -> "B42".
std::string_view to_string_lex(std::array<char, 32>& buf, uint64_t n);

}  // namespace tulk
