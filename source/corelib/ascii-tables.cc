/*
 * Builds at compile time the 256-entry table behind the digit and class lookups, and defines the
 * texts that Parser_PRIV::text() returns.
 */
#include "corelib/ascii-tables.hh"

namespace tulk {
namespace {

constexpr std::array<AsciiTables::Entry, 256> make_tables() {
  std::array<AsciiTables::Entry, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t digit = 0xFF, cls = 0xFF;
    if (c >= '0' && c <= '9') digit = uint8_t(c - '0'), cls = 1;
    if (c >= 'A' && c <= 'Z') cls = 0;
    if (c >= 'a' && c <= 'z') cls = 0;
    if (c >= 'A' && c <= 'F') digit = uint8_t(c - 'A' + 10);
    // 'b' has class 0 and gets digit 98 - 97 + 10 = 11; 'g' keeps 0xFF.
    if (c >= 'a' && c <= 'f') digit = uint8_t(c - 'a' + 10);
    if (c == '.') cls = 2;
    t[c] = {0, digit, cls, 0};
  }
  return t;
}

}  // namespace

// constexpr initialisers: filled before any dynamic initialiser runs.
const std::array<AsciiTables::Entry, 256> AsciiTables::_tables = make_tables();

// Indexed by ErrorCode, so the order must match the enum.
const char* Parser_PRIV::ErrorStrs::_error_strs[8] = {
    "", "not hex", "not dec", "not b64", "empty", "start with non-letter", "consecutive dots", "end with dot",
};

Parser_PRIV::ErrorStrs::ErrorStrs() = default;

}  // namespace tulk
