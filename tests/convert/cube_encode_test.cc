// The cube encoder's pieces: the 16-to-12-bit map, the writer that
// overwrites and appends, the filter's word splitting, and a tiny 16-bit
// block through the encoder and the core's WebM loader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "convert/cube-encode.hh"
#include "convert/cube-filter.hh"
#include "corelib/cube-loader.hh"
#include "corelib/streambuf.hh"
#include "testutil/mem-file-text.hh"

namespace {

using namespace tulk::convert;

TEST(Enc16, Examples) {
  // The pairs sit at the ends of ranges that double in width while the output advances by 512
  // codes: 1024 to 2047 maps to 1024 to 1535, and 2048 to 4095 to 1536 to 2047. Small values
  // therefore keep more precision than large ones.
  const std::pair<std::uint16_t, std::uint16_t> table[] = {
      {0, 0},       {1023, 1023}, {1024, 1024}, {2047, 1535},
      {2048, 1536}, {4095, 2047}, {32768, 3584}, {65535, 4095},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(enc16(in), out) << in;
  // The counter is wider than 16 bits because a 16-bit one would wrap before reaching 65536 and
  // the loop would not end.
  for (unsigned v = 0; v < 65536; ++v) {
    const unsigned s = enc16(static_cast<std::uint16_t>(v));
    ASSERT_LT(s, 4096u);
    if (v > 0) {
      ASSERT_GE(s, enc16(static_cast<std::uint16_t>(v - 1)));  // monotone
    }
  }
}

TEST(MemFileWriter, OverwritesThenAppends) {
  mem_file_writer w;
  std::string big(10000, 'a');
  ASSERT_EQ(w.Write(big.data(), static_cast<std::uint32_t>(big.size())), 0);
  // Moves back into written data: 12 bytes from 4090 end at 4102, well before the end, so the
  // length must not change.
  ASSERT_EQ(w.Position(4090), 0);
  ASSERT_EQ(w.Write("XYZXYZXYZXYZ", 12), 0);
  EXPECT_EQ(w.Position(), 4102);
  ASSERT_EQ(w.Position(9998), 0);
  ASSERT_EQ(w.Write("0123", 4), 0);
  // The data now ends at 10002, so seeking to 20000 would leave a gap and is refused with a
  // nonzero result.
  EXPECT_NE(w.Position(20000), 0);
  big.replace(4090, 12, "XYZXYZXYZXYZ");
  big.replace(9998, 2, "01");
  big += "23";
  EXPECT_EQ(tulk_test::text_of(w.take()), big);
}

TEST(FilterCommand, WordsAndOptions) {
  // The double space yields no empty word, and quotes inside a word join its parts: `x"y z"w`
  // becomes `xy zw`.
  EXPECT_EQ(split_command(R"(enc  -a "two words" x"y z"w)"),
            (std::vector<std::string>{"enc", "-a", "two words", "xy zw"}));
  cube_enc_opts o;
  o.filter = "enc";
  o.cpu_used = -3;
  o.passes = 2;
  EXPECT_EQ(filter_command(o), "enc --cpu-used=-3 --passes=2");
}

TEST(Encode, SixteenBitRoundTrip) {
  constexpr std::uint32_t w = 24, h = 16, d = 3;
  std::vector<std::uint16_t> block(w * h * d), source;
  // Values run from 500 to 500 + 920 + 1800 = 3220, so the block reaches both the one-to-one part
  // of the map and the coarser parts above 1023.
  for (std::uint32_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint16_t>(500 + 40 * (i % w) + 900 * (i / (w * h)));
  // The encoder overwrites its input with mapped values, so the error has to be measured against a
  // copy taken before the call.
  source = block;
  const tulk::mem_file file = convert_webm(block.data(), w, h, d, {});
  EXPECT_EQ(block[0], enc16(source[0]));  // mapped in place
  auto sb = tulk::make_streambuf(tulk::mem_file(file));
  auto loader = tulk::make_cube_loader("c.webm", *sb);
  ASSERT_TRUE(loader && loader->valid());
  ASSERT_EQ(loader->type(), tulk::cube_type::u16);
  EXPECT_EQ(loader->sizes(), (std::array<std::int32_t, 3>{w, h, d}));
  std::vector<std::uint16_t> back(block.size());
  loader->load(reinterpret_cast<char*>(back.data()), w * 2, w * h * 2);
  double se = 0;
  for (std::size_t i = 0; i < back.size(); ++i) se += std::pow(double(back[i]) - source[i], 2);
  // A floor on the mean squared error avoids dividing by zero on an exact match. The 50 dB limit
  // allows a root mean square error of about 207 out of 65535.
  const double psnr = 10 * std::log10(65535.0 * 65535.0 / std::max(se / back.size(), 1e-9));
  EXPECT_GE(psnr, 50) << psnr;
}

TEST(Encode, EightBitDefaultsAndPasses) {
  const enc_settings s8 = resolve_enc_opts({}, false), s16 = resolve_enc_opts({}, true);
  EXPECT_EQ(s8.cq_level, 24u);
  EXPECT_EQ(s16.cq_level, 6u);
  EXPECT_EQ(s8.cpu_used, -9);
  EXPECT_EQ(s8.passes, 1u);
  std::vector<std::uint8_t> block(16 * 16 * 2, 100);
  cube_enc_opts two;
  two.passes = 3;
  const tulk::mem_file file = convert_webm(block.data(), 16, 16, 2, two);
  auto sb = tulk::make_streambuf(tulk::mem_file(file));
  auto loader = tulk::make_cube_loader("c.webm", *sb);
  ASSERT_TRUE(loader && loader->valid());
  EXPECT_EQ(loader->type(), tulk::cube_type::u8);
}

}  // namespace
