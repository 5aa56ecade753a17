#include "corelib/encode.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(tulk::calculate_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tulk::calculate_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tulk::calculate_sha256(std::string("a\0b", 3)),  // bytes, not a C string
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Hex, DumpAndParse) {
  const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x7c};
  char out[9] = {};
  tulk::dump_binary(out, bytes, 4);
  EXPECT_STREQ(out, "0aff007c");

  const struct {
    const char* in;
    int n;
    bool ok;
    std::vector<unsigned char> want;  // bytes written
  } cases[] = {
      {"0aFf", 2, true, {0x0a, 0xff}},
      {"0AfF9", 2, true, {0x0a, 0xff}},  // only 2n digits are read
      {"0g", 1, false, {}},
      {"g0", 1, false, {}},
      {"12zz", 2, false, {0x12}},        // stops at the bad pair, keeping the first
      {"1", 1, false, {}},               // the terminator is no digit
      {"", 0, true, {}},
      {"zz", -1, true, {}},
  };
  for (const auto& c : cases) {
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(tulk::parse_binary(buf, c.in, c.n), c.ok) << c.in;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(buf[i], c.want[i]) << c.in;
    EXPECT_EQ(buf[c.want.size()], 0xEE) << c.in;
  }
}

TEST(Hex, RoundTripOfEveryByte) {
  std::vector<unsigned char> all(256), back(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  std::string hex(512, '\0');
  tulk::dump_binary(hex.data(), all.data(), 256);
  ASSERT_TRUE(tulk::parse_binary(back.data(), hex.c_str(), 256));
  EXPECT_EQ(all, back);
}

TEST(ToStringLex, LengthCharacterThenDigits) {
  const struct {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "A0"}, {7, "A7"}, {9, "A9"}, {10, "B10"}, {42, "B42"}, {1000, "D1000"},
      {UINT64_MAX, "T18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::array<char, 32> buf;
    const auto v = tulk::to_string_lex(buf, c.n);
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(buf[v.size()], '\0');
  }
}

TEST(ToStringLex, ByteOrderIsNumericOrder) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> numbers = {0, 9, 10, 99, 100, UINT64_MAX, UINT64_MAX - 1};
  for (int i = 0; i < 2000; ++i) numbers.push_back(rng() >> (rng() % 64));
  std::vector<std::pair<std::string, uint64_t>> texts;
  for (uint64_t n : numbers) {
    std::array<char, 32> buf;
    texts.emplace_back(std::string(tulk::to_string_lex(buf, n)), n);
  }
  std::sort(texts.begin(), texts.end());
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_LE(texts[i - 1].second, texts[i].second) << texts[i].first;
}

}  // namespace
