/*
 * Checks the character tables and the small parsers built beside them against values worked out
 * independently here. The digit table is compared for every byte from 0 to 255, the class table by
 * samples from each class, and the error texts word for word. The hex parser is then checked for
 * its result code and for what it leaves in its output argument.
 */
#include "corelib/ascii-tables.hh"

#include <gtest/gtest.h>

namespace {

TEST(AsciiTables, DigitValues) {
  for (int c = 0; c < 256; ++c) {
    // 0xFF is the table's mark for a byte that is no hex digit; the ranges below replace it, so
    // 'b' gives 11.
    int want = 0xFF;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(tulk::AsciiTables::digit(static_cast<unsigned char>(c)), want) << c;
  }
}

TEST(AsciiTables, CharacterClasses) {
  EXPECT_EQ(tulk::AsciiTables::char_class('a'), 0);
  EXPECT_EQ(tulk::AsciiTables::char_class('Z'), 0);
  EXPECT_EQ(tulk::AsciiTables::char_class('7'), 1);
  EXPECT_EQ(tulk::AsciiTables::char_class('.'), 2);
  // Where char is signed, '\xE9' is negative here, and the cast to unsigned char turns it into
  // index 233.
  for (int c : {'-', '_', ' ', '\0', '/', '\xE9'})
    EXPECT_EQ(tulk::AsciiTables::char_class(static_cast<unsigned char>(c)), 0xFF) << c;
}

TEST(ParserErrorStrs, Texts) {
  using P = tulk::Parser_PRIV;
  EXPECT_STREQ(P::text(P::ok), "");
  EXPECT_STREQ(P::text(P::not_hex), "not hex");
  EXPECT_STREQ(P::text(P::not_dec), "not dec");
  EXPECT_STREQ(P::text(P::empty), "empty");
  EXPECT_STREQ(P::text(P::start_with_non_letter), "start with non-letter");
  EXPECT_STREQ(P::text(P::consecutive_dots), "consecutive dots");
  EXPECT_STREQ(P::text(P::end_with_dot), "end with dot");
}

TEST(ParserHex, EightDigitsFixed) {
  using P = tulk::Parser_PRIV;
  // The 7 is a marker: a failed parse must leave it untouched.
  unsigned out = 7;
  EXPECT_EQ((P::int_from_hex_fixed<unsigned, 8>(out, "abCD0123")), P::ok);
  EXPECT_EQ(out, 0xABCD0123u);
  // Only eight digits are read; what follows is the caller's.
  EXPECT_EQ((P::int_from_hex_fixed<unsigned, 8>(out, "FFFFFFFFx")), P::ok);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  // "0001000" has seven digits, so its terminator is read in the eighth place and refused.
  for (const char* bad : {"0001000G", "0001000", " 0001000", "-0000001"}) {
    out = 7;
    EXPECT_EQ((P::int_from_hex_fixed<unsigned, 8>(out, bad)), P::not_hex) << bad;
    EXPECT_EQ(out, 7u) << bad;
  }
}

}  // namespace
