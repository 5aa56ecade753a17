// Character tables and result texts shared by the small text parsers (the
// header-line parser, the SWC reader, the server's name checks). Filled at
// static initialisation; read-only afterwards, so any thread may read them.
#pragma once

#include <array>
#include <cstdint>

namespace tulk {

struct AsciiTables {
  struct Entry {
    uint8_t reserved0;
    uint8_t digit;  // 0-9 for '0'-'9', 10-15 for hex letters, else 0xFF
    uint8_t cls;    // 0 letter, 1 digit, 2 '.', else 0xFF
    uint8_t reserved3;
  };
  static const std::array<Entry, 256> _tables;

  static uint8_t digit(unsigned char c) { return _tables[c].digit; }
  static uint8_t char_class(unsigned char c) { return _tables[c].cls; }
};

struct Parser_PRIV {
  enum ErrorCode : uint8_t {
    ok = 0,
    not_hex = 1,
    not_dec = 2,
    not_b64 = 3,
    empty = 4,
    start_with_non_letter = 5,
    consecutive_dots = 6,
    end_with_dot = 7,
  };
  struct ErrorStrs {
    ErrorStrs();
    static const char* _error_strs[8];
  };
  static const char* text(ErrorCode c) { return ErrorStrs::_error_strs[c < 8 ? c : 0]; }

  // Reads exactly N hexadecimal digits (either case) at p into out; at the
  // first other character returns not_hex and leaves out unchanged. p must
  // have N readable characters (or a terminator before them).
  template <class T, int N>
  static ErrorCode int_from_hex_fixed(T& out, const char* p) {
    T v = 0;
    for (int k = 0; k < N; ++k) {
      const uint8_t d = AsciiTables::digit(static_cast<unsigned char>(p[k]));
      if (d > 15) return not_hex;
      v = static_cast<T>((v << 4) | d);
    }
    out = v;
    return ok;
  }
};

}  // namespace tulk
