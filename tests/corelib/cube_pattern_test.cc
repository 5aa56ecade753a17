// URL patterns: substitutes, escapes, offsets, and every refusal with its
// exact text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/cube.hh"

namespace {

// Turns a refusal into text, so accepted and refused patterns can both be checked by comparing
// strings. The default offsets 10, 11 and 12 differ in decimal, octal and hex, so a mixed-up
// selector shows in the result. An exception that is not a std::runtime_error passes through and
// fails the test.
std::string subst(const std::string& pattern, std::array<std::uint32_t, 3> offsets = {10, 11, 12}) {
  try {
    return tulk::pattern_subst(pattern, offsets);
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

struct row {
  std::string pattern, result;
};

TEST(Pattern, Substitutes) {
  // Deltas follow C number prefixes: 011 is octal 9, so x gives 10 - 9 = 1, and 0X10 is 16, so y
  // gives 27, or 1b. Outside a substitute "<>" stands for one '<', while a lone '>' is kept as it
  // is.
  const std::vector<row> cases = {
      {"<#X$x-011>/<04u$y-9>/<#o$z-0x9>.xxx<>><><>>>", "0X1/0002/03.xxx<><<>>"},
      {"<%u$x>", "10"},
      {"<x$y+0X10>", "1b"},
      {"<X$z+255>", "10B"},
      {"<o$x>", "12"},
      {"<-4u$x>|<4u$x>|<.3u$x>|<#05x$y>", "10  |  10|010|0x00b"},
      {"<u$x-11>", "4294967295"},  // wraps
      {"<u$z+4294967295>", "11"},
      {"<0000000000005u$x>", "00010"},  // a format of 15 characters
      {"plain text, no substitute", "plain text, no substitute"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(subst(c.pattern), c.result) << c.pattern;
  EXPECT_EQ(subst("webm/z<08u$z>/y<08u$y>.x<08u$x>.webm", {512, 256, 0}), "webm/z00000000/y00000256.x00000512.webm");
  EXPECT_EQ(subst("<u$x-1>", {0, 0, 0}), "4294967295");
}

TEST(Pattern, Refusals) {
  // Here result holds the message without its "error: " prefix. An "empty delta" message quotes
  // the rest of the pattern after the sign. In +08 the octal number ends after the 0, so the 8
  // stands where '>' is expected.
  const std::vector<row> cases = {
      {"<d$x>", "wrong conversion specifier"},
      {"<su$x>", "wrong conversion specifier"},
      {"<nu$x>", "wrong conversion specifier"},
      {"<*u$x>", "wrong conversion specifier"},
      {"<lu$x>", "wrong conversion specifier"},
      {"<s$x>", "wrong conversion specifier"},
      {"<4.2.1u$x>", "wrong conversion specifier"},
      {"<%$x>", "wrong conversion specifier"},
      {"<u$w>", "invalid selector"},
      {"<u$X>", "invalid selector"},
      {"<u$x*2>", "invalid char"},
      {"<u$x+>", "empty delta: >"},
      {"<u$x-q>/b", "empty delta: q>/b"},
      {"<u$x+4294967296>", "empty delta: 4294967296>"},
      {"<u$x+1a>", "expected '>'"},
      {"<u$x+0x>", "expected '>'"},
      {"<u$x+08>", "expected '>'"},
      {"<u$x", "no matching '>'"},
      {"a<", "no matching '>'"},
      {"<08u", "no matching '>'"},
      {"<u$x+1", "no matching '>'"},
      {"<$x>", "no substitute"},
      {"<u>", "no substitute"},
      {"<%%u$x>", "no more '%'"},
      {"<u%u$x>", "no more '%'"},
      {"<00000000000000u$x>", "pattern too long"},  // 16 with the '%'
      {"<0100u$x>", "substitute text too long"},
      {"<.40u$x>", "substitute text too long"},
      {"<31u$x>|<32u$x>", "substitute text too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(subst(c.pattern), "error: " + c.result) << c.pattern;
  // The longest text a substitute may give; width 32 is refused above.
  EXPECT_EQ(subst("<31u$x>").size(), 31u);
}

}  // namespace
