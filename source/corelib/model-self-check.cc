/*
 * Exercises the fixed-point and small-float codes on known values. The fixed-point check compares
 * both directions and counts mismatches. The small-float check judges nothing itself: it prints
 * wanted and produced bit patterns to stderr, then tables of decoded codes to the caller's stream.
 */
#include "corelib/model-self-check.hh"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "corelib/mini-float.hh"
#include "corelib/print.hh"

namespace tulk_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Infinities stand for every value beyond the saturation limit.
bool same_value(double got, double want, double limit) {
  // NaN never equals itself, so it has to be settled before the plain comparison below.
  if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
  if (std::isinf(got) || std::isinf(want)) {
    // With a limit of 127/4 = 31.75, a decoded -inf matches -31.75 and -32.0 but not -31.5.
    const double other = std::isinf(got) ? want : got;
    return std::signbit(got) == std::signbit(want) && std::fabs(other) >= limit;
  }
  return got == want;
}

std::string bits(unsigned long long v, int from, int to) {
  std::string s;
  for (int i = to; i >= from; --i) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

template <class MF, int Lo, int M, int X>
void show_refs(std::span<const mini_float_ref> refs) {
  for (const mini_float_ref& r : refs) {
    // Fields are shifted unmasked, so each must fit its width. With Lo 3, M 23, X 8 the mantissa
    // takes bits 3-25, the exponent 26-33 and the sign 34.
    const unsigned long long want = (static_cast<unsigned long long>(r.sign) << (Lo + M + X)) |
                                    (static_cast<unsigned long long>(r.exp) << (Lo + M)) | (r.mant << Lo);
    const auto got = static_cast<unsigned long long>(MF::enc(r.value));
    std::cerr << "0b" << bits(want, Lo + M + X, Lo + M + X) << '\'' << bits(want, Lo + M, Lo + M + X - 1) << '\''
              << bits(want, Lo, Lo + M - 1) << '\'' << bits(want, 0, Lo - 1) << ": " << r.value << ' '
              << bits(want, 0, 63) << ' ' << bits(got, 0, 63) << '\n';
  }
}

template <class Code>
void table(std::ostream& out) {
  char line[96];
  // These bounds visit all 2048 codes of a field in bits 4-14; another placement needs others.
  for (long long code = 0; code <= 0x7FF0; code += 16) {
    const double v = Code::dec(code);
    std::snprintf(line, sizeof line, "a %04llx: %lf\n", code, v);
    out << line;
    // The code need not come back: small-float NaN codes 0x7c10 to 0x7ff0 all return as 0x7c10.
    const long long back = Code::enc(v);
    std::snprintf(line, sizeof line, "b %04llx: %lf\n", back, Code::dec(back));
    out << line;
  }
}

}  // namespace

int chk_fixed_point() {
  using fp = tulk::fixed_point<int, 5, 12, 2>;
  static constexpr struct {
    int code;
    double value;
  } refs[] = {
      {0, 0.0},     {32, 0.25},   {4032, 31.5},  {4064, inf},    {4096, nan},    {4128, -inf},
      {4160, -31.5}, {8128, -0.5}, {8160, -0.25}, {4064, 32.0},   {4128, -31.75}, {4128, -32.0},
  };
  int bad = 0;
  for (const auto& r : refs) {
    const double dec = fp::dec(r.code);
    const int enc = fp::enc(r.value);
    tulk::print(r.code, ":", dec, " ", enc, ":", r.value);
    // One pair can add two, one per direction.
    if (!same_value(dec, r.value, fp::limit)) ++bad;
    if (enc != r.code) ++bad;
  }
  return bad;
}

std::span<const mini_float_ref> binary32_refs() {
  // Static because the returned span only points at the array. A normal value is (2^23 + mant) *
  // 2^(exp - 150): 0x800000 + 0x2aaaab = 11184811, and exp 125 gives 2^-25.
  static const mini_float_ref f32[] = {
      {std::ldexp(1.0, -149), 0, 0, 1},
      {std::ldexp(0x7fffff, -149), 0, 0, 0x7fffff},
      {std::ldexp(1.0, -126), 0, 1, 0},
      {std::ldexp(0xffffff, 104), 0, 254, 0x7fffff},
      {std::ldexp(0xffffff, -24), 0, 126, 0x7fffff},
      {1.0, 0, 127, 0},
      {1.0 + std::ldexp(1.0, -23), 0, 127, 1},
      {-2.0, 1, 128, 0},
      {std::ldexp(13176795, -22), 0, 128, 0x490fdb},
      {std::ldexp(11184811, -25), 0, 125, 0x2aaaab},
      {0.0, 0, 0, 0},
      {-0.0, 1, 0, 0},
      {inf, 0, 255, 0},
      {-inf, 1, 255, 0},
      {nan, 0, 255, 1},
  };
  return f32;
}

std::span<const mini_float_ref> binary16_refs() {
  static const mini_float_ref f16[] = {
      {std::ldexp(1.0, -24), 0, 0, 1},     {std::ldexp(1023, -24), 0, 0, 1023}, {std::ldexp(1.0, -14), 0, 1, 0},
      {65504.0, 0, 30, 1023},              {std::ldexp(2047, -11), 0, 14, 1023}, {std::ldexp(1025, -10), 0, 15, 1},
      {std::ldexp(1365, -12), 0, 13, 0x155}, {nan, 0, 31, 1},
  };
  return f16;
}

int chk_mini_float(std::ostream& out) {
  // The trailing numbers repeat the layout inside mf and must change with it.
  show_refs<tulk::MiniFloat_PRIV::mf<long long, 3, 23, 8, 0>, 3, 23, 8>(binary32_refs());
  show_refs<tulk::MiniFloat_PRIV::mf<long long, 8, 10, 5, 0>, 8, 10, 5>(binary16_refs());
  table<tulk::mini_float_nn<long long, 4, 14, 6, 8>>(out);
  table<tulk::fixed_point<long long, 4, 14, 9>>(out);
  return 0;
}

}  // namespace tulk_test
