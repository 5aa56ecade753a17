// Annex B splitting of the HEVC loader.
#include <gtest/gtest.h>

#include <string>

#include "corelib/detail/cube-loader-hevc-nal.hh"

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  for (auto u : hevc_split_annexb({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}))
    out.emplace_back(reinterpret_cast<const char*>(u.data()), u.size());
  return out;
}

TEST(HevcAnnexB, SplitTable) {
  using units = std::vector<std::string>;
  const std::pair<std::string, units> cases[] = {
      {std::string(""), units{}},
      {std::string("\0\0\0", 3), units{}},
      {std::string("\0\0\1\x40\x01\x0c", 6), units{std::string("\x40\x01\x0c", 3)}},
      // 4-byte start code, trailing zeros, leading garbage, an empty unit
      {std::string("junk\0\0\0\1\x42\x01\0\0\0\0\1\0\0\1\x26\x01\x80\0", 21),
       units{std::string("\x42\x01", 2), std::string("\x26\x01\x80", 3)}},
      // 0x000003 inside a unit is no start code
      {std::string("\0\0\1\x02\x01\0\0\3\1\0\0\1\x02\x01", 14),
       units{std::string("\x02\x01\0\0\3\1", 6), std::string("\x02\x01", 2)}},
  };
  for (const auto& [stream, want] : cases) EXPECT_EQ(split(stream), want);
}

TEST(HevcAnnexB, NalTypes) {
  const std::uint8_t eos[] = {0x48, 0x01}, sps[] = {0x42, 0x01}, one[] = {0x42};
  EXPECT_EQ(hevc_nal_type(eos), hevc_nal_eos);
  EXPECT_EQ(hevc_nal_type(sps), hevc_nal_sps);
  EXPECT_EQ(hevc_nal_type(one), -1);
}

}  // namespace
