/*
 * Checks the number codes that pack coordinates and radii into bit fields: fixed_point for
 * coordinates, an unsigned small float for radii, and a signed float with free choice of field
 * widths. The tests encode doubles with enc, decode with dec, and compare against hand-worked
 * codes, reference tables or the machine's own float conversion. Rounding, overflow to infinity,
 * NaN and bits outside the field get the closest look, as stored data depends on the exact codes.
 */
#include "corelib/mini-float.hh"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "corelib/model-self-check.hh"
#include "corelib/model.hh"
#include "testutil/temp-dir.hh"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using tulk::coord_code;
using tulk::radius_code;

// Codes are the value times 1024. The top code stands for infinity, the lowest for NaN and the one
// above it for minus infinity, so finite values end one step earlier: 2097151.998 gives
// 2147483646, while 2097151.9990234375 would be 2147483647 and thus reads back as infinity.
TEST(FixedPoint, Coordinates) {
  const struct {
    double v;
    std::int32_t code;
  } cases[] = {
      {1.0, 1024},
      {-1.0, -1024},
      {0.0004, 0},
      {0.0005, 1},
      {-0.0, 0},
      {0.5 / 1024, 1},  // halves round away from zero
      {-0.5 / 1024, -1},
      {1.5 / 1024, 2},
      {2097151.998, 2147483646},
      {2097151.9990234375, std::numeric_limits<std::int32_t>::max()},
      {3e6, std::numeric_limits<std::int32_t>::max()},
      {inf, std::numeric_limits<std::int32_t>::max()},
      {-2097151.9990234375, std::numeric_limits<std::int32_t>::min() + 1},
      {-inf, std::numeric_limits<std::int32_t>::min() + 1},
      {nan, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(coord_code::enc(c.v), c.code) << c.v;

  EXPECT_EQ(coord_code::dec(std::numeric_limits<std::int32_t>::max()), inf);
  EXPECT_EQ(coord_code::dec(std::numeric_limits<std::int32_t>::min() + 1), -inf);
  EXPECT_TRUE(std::isnan(coord_code::dec(std::numeric_limits<std::int32_t>::min())));
  EXPECT_EQ(coord_code::dec(std::numeric_limits<std::int32_t>::min() + 2), -2097151.998046875);
  EXPECT_EQ(coord_code::dec(-1536), -1.5);
}

// An 8-bit field at bits 5-12 with 2 fractional bits: codes are the whole
// int, field value times 32.
TEST(FixedPoint, NarrowField) {
  using fp = tulk::fixed_point<int, 5, 12, 2>;
  // Negative values are two's complement inside the 8 bits without sign extension into the int:
  // -0.25 is -1 in quarters, 255 in the field, and 255 * 32 = 8160. Field values 127, 128 and 129
  // are infinity, NaN and minus infinity.
  const struct {
    int code;
    double v;
  } both_ways[] = {
      {0, 0.0},      {32, 0.25},     {4032, 31.5},  {4064, inf},    {4096, nan},
      {4128, -inf},  {4160, -31.5},  {8128, -0.5},  {8160, -0.25},
  };
  for (const auto& c : both_ways) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(fp::enc(c.v), c.code);
    const double d = fp::dec(c.code);
    // NaN is unequal to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(c.v))
      EXPECT_TRUE(std::isnan(d));
    else
      EXPECT_EQ(d, c.v);
  }
  // 32.0 is 128 quarters, which would land on the NaN code; it is held at 127, infinity. In the
  // same way -31.75 is -127 quarters, the code of minus infinity.
  EXPECT_EQ(fp::enc(32.0), 4064);
  EXPECT_EQ(fp::enc(-31.75), 4128);
  EXPECT_EQ(fp::enc(-32.0), 4128);
  EXPECT_EQ(fp::dec(4128 | 0x7fff001f), -inf);  // bits outside the field are ignored
  EXPECT_EQ(tulk_test::chk_fixed_point(), 0);
}

// Six mantissa bits start at bit 5 and five exponent bits at bit 11, with 7 as the exponent of
// 1.0. So 1.5 is 7 << 11 plus 32 << 5, or 0x3C00. The sign is dropped, and NaN is written with
// mantissa 1. The largest finite value is 16646144; 16711680 lies halfway to 2^24 and rounds to
// infinity.
TEST(RadiusCode, Values) {
  const struct {
    double r;
    unsigned code;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {nan, 0xF820},
      {inf, 0xF800},
      {-inf, 0xF800},
      {std::ldexp(1.0, 24), 0xF800},
      {1e30, 0xF800},
      {1.0, 0x3800},
      {0.5, 0x3000},
      {2.0, 0x4000},
      {1.5, 0x3C00},
      {-1.0, 0x3800},
      {std::ldexp(1.0, -12), 0x20},
      {std::ldexp(1.0, -6), 0x0800},
      {std::ldexp(63.5, -12), 0x0800},  // a subnormal that rounds up becomes the smallest normal
      {std::ldexp(1.0, -14), 0},
      {0.999, 0x3800},
      {16646144.0, (30u << 11) | (63u << 5)},
      {16711680.0, 0xF800},
  };
  for (const auto& c : cases) EXPECT_EQ(radius_code::enc(c.r), c.code) << c.r;
  // The smallest code above zero, 2^-12, is also the spacing of the subnormals.
  EXPECT_EQ(radius_code::dec(0x20), 0.000244140625);
  EXPECT_EQ(radius_code::_exp2_126, 0.000244140625);
  EXPECT_EQ(radius_code::dec(0x3800 | 0x1f | 0xffff0000u), 1.0);  // type and flags are not radius
  EXPECT_EQ(radius_code::dec(0xF800), inf);
  EXPECT_TRUE(std::isnan(radius_code::dec(0xF840)));
}

// Walks the 2048 values of the 11-bit field. The 63 NaN codes come back as the one NaN that enc
// writes, 0xF820; the others must survive unchanged.
TEST(RadiusCode, EveryCodeComesBack) {
  for (unsigned f = 0; f < 0x800; ++f) {
    const unsigned code = f << 5;
    const bool is_nan = (f >> 6) == 31 && (f & 63) != 0;
    EXPECT_EQ(radius_code::enc(radius_code::dec(code)), is_nan ? 0xF820u : code) << std::hex << code;
  }
}

// The same format moved to bits 4 to 14, so the exponent begins at bit 10 and 1.0 is 7 << 10.
TEST(MiniFloatNN, OtherPlacement) {
  using nn = tulk::mini_float_nn<long long, 4, 14, 6, 8>;
  EXPECT_EQ(nn::enc(nan), 0x7C10);
  EXPECT_EQ(nn::enc(inf), 0x7C00);
  EXPECT_EQ(nn::enc(1.0), 7 << 10);
  EXPECT_EQ(nn::dec(7 << 10), 1.0);
}

using float_case = tulk_test::mini_float_ref;

// Builds the expected code from its parts, with the mantissa at bit Lo, the exponent above it and
// the sign on top, then checks both directions. MF must have been made with the same Lo, M and X.
template <class MF, int Lo, int M, int X>
void check_layout(const float_case& c) {
  const long long want = static_cast<long long>((static_cast<unsigned long long>(c.sign) << (Lo + M + X)) |
                                                (static_cast<unsigned long long>(c.exp) << (Lo + M)) | (c.mant << Lo));
  EXPECT_EQ(MF::enc(c.value), want) << c.value;
  const double back = MF::dec(want);
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(back));
  else
    EXPECT_EQ(back, c.value);
  // Compared apart from the value, because -0.0 == 0.0 would hide a lost sign.
  EXPECT_EQ(std::signbit(back), c.sign == 1);
}

using f32like = tulk::MiniFloat_PRIV::mf<long long, 3, 23, 8, 0>;
using f16like = tulk::MiniFloat_PRIV::mf<long long, 8, 10, 5, 0>;

TEST(SignedMiniFloat, Binary32Layout) {
  for (const auto& c : tulk_test::binary32_refs()) check_layout<f32like, 3, 23, 8>(c);
  // The smallest subnormal and, next, the largest finite value, both negative. From 2^128 on the
  // result is infinity, exponent 255 at bit 26.
  check_layout<f32like, 3, 23, 8>({-std::ldexp(1.0, -149), 1, 0, 1});
  check_layout<f32like, 3, 23, 8>({-std::ldexp(0xffffff, 104), 1, 254, 0x7fffff});
  EXPECT_EQ(f32like::enc(std::ldexp(1.0, 128)), 0xffLL << 26);
}

TEST(SignedMiniFloat, Binary16Layout) {
  for (const auto& c : tulk_test::binary16_refs()) check_layout<f16like, 8, 10, 5>(c);
  check_layout<f16like, 8, 10, 5>({-65504.0, 1, 30, 1023});
  // 65520 is halfway between 65504 and 65536.
  EXPECT_EQ(f16like::enc(65520.0), 0x1fLL << 18);  // rounds past the largest finite value
  EXPECT_EQ(f16like::enc(-1e9), (1LL << 23) | (0x1fLL << 18));
}

// The binary32-like layout must agree with the machine's float conversion
// (which rounds ties to even; random doubles essentially never tie).
TEST(SignedMiniFloat, MatchesFloatConversion) {
  // A fixed start value makes each run test the same numbers.
  std::uint64_t s = 12345;
  for (int i = 0; i < 100000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double m = 1.0 + static_cast<double>(s >> 12) * 0x1p-52;
    // Exponents from -160 to 139 reach below the smallest float subnormal, 2^-149, and above the
    // overflow limit 2^128, so zeros, subnormals and infinities turn up as well.
    const int e = static_cast<int>((s >> 3) % 300) - 160;
    const double v = ((s >> 2) & 1 ? -1 : 1) * std::ldexp(m, e);
    // Widened to 64 bits before the shift; the sign moves from bit 31 to bit 34 and would be lost
    // in 32 bits.
    const auto want = static_cast<long long>(std::bit_cast<std::uint32_t>(static_cast<float>(v))) << 3;
    ASSERT_EQ(f32like::enc(v), want) << v;
    ASSERT_EQ(f32like::dec(want), static_cast<double>(static_cast<float>(v))) << v;
  }
}

TEST(SelfCheck, MiniFloatTable) {
  tulk_test::TempDir dir;
  const auto path = dir / "fp.txt";
  {
    // The inner scope closes the stream, so the whole table is on disk before it is read back.
    std::ofstream out(path);
    EXPECT_EQ(tulk_test::chk_mini_float(out), 0);
  }
  std::istringstream text(tulk_test::read_file(path));
  std::string line;
  int lines = 0;
  bool saw_one = false;
  while (std::getline(text, line)) {
    if (lines == 0) {
      EXPECT_EQ(line, "a 0000: 0.000000");
    } else if (lines == 1) {
      EXPECT_EQ(line, "b 0000: 0.000000");
    }
    // 0x1c00 is 7 << 10, the code 1.0 also has in the OtherPlacement test.
    saw_one |= line == "a 1c00: 1.000000";
    ++lines;
  }
  EXPECT_EQ(lines, 4 * 2048);
  EXPECT_TRUE(saw_one);
}

}  // namespace
