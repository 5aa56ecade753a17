// Small number codes packed into bit fields of an integer word: fixed point
// with reserved codes for infinities and NaN, a non-negative small float
// (the node radius) and an IEEE-style signed small float.
//
// All templates are stateless; enc() returns the code already shifted into
// its field with every other bit 0, dec() reads the field and ignores every
// other bit. Only integer arithmetic and frexp/ldexp are used. Thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tulk {

namespace MiniFloat_PRIV {

constexpr double exp2i(int e) {
  double r = 1.0;
  for (; e > 0; --e) r *= 2.0;
  for (; e < 0; ++e) r /= 2.0;
  return r;
}

template <class W, int Lo, int Hi>
struct field_bits {
  static_assert(std::is_integral_v<W> && Lo >= 0 && Lo <= Hi &&
                Hi < std::numeric_limits<std::make_unsigned_t<W>>::digits);
  using U = std::make_unsigned_t<W>;
  static constexpr int bits = Hi - Lo + 1;
  static constexpr unsigned long long mask = ~0ULL >> (64 - bits);

  static constexpr W place(unsigned long long field) {
    return static_cast<W>(static_cast<U>((field & mask) << Lo));
  }
  static constexpr unsigned long long take(W word) {
    return (static_cast<unsigned long long>(static_cast<U>(word)) >> Lo) & mask;
  }
};

// IEEE-style signed small float: M mantissa bits at Lo, X exponent bits
// (bias 2^(X-1)-1) above them, the sign bit above that. The last parameter
// is unused and kept for the instances' names.
template <class W, int Lo, int M, int X, int P>
struct mf {
  using B = field_bits<W, Lo, Lo + M + X>;
  static constexpr int bias = (1 << (X - 1)) - 1;
  static constexpr unsigned long long emax_field = (1ULL << X) - 1;
  static constexpr unsigned long long sign_bit = 1ULL << (M + X);

  static constexpr W pack(bool neg, unsigned long long e, unsigned long long m) {
    return B::place((neg ? sign_bit : 0) | (e << M) | m);
  }

  static W enc(double v) {
    const bool neg = std::signbit(v);
    if (std::isnan(v)) return pack(false, emax_field, 1);
    if (v == 0) return pack(neg, 0, 0);
    if (std::isinf(v)) return pack(neg, emax_field, 0);
    int b = 0;
    const double f = std::frexp(std::fabs(v), &b);  // |v| = f * 2^b, f in [0.5, 1)
    const int e = b - 1;                            // unbiased exponent
    if (e > bias) return pack(neg, emax_field, 0);
    if (e < 1 - bias) {
      // Subnormal: the count of smallest steps; a count that rounds up to
      // 2^M lands on the smallest normal code by itself.
      const auto m = static_cast<unsigned long long>(std::llround(std::ldexp(f, b + bias - 1 + M)));
      return pack(neg, 0, m);
    }
    auto c = static_cast<unsigned long long>(std::llround(std::ldexp(f, M + 1)));  // in [2^M, 2^(M+1)]
    auto ef = static_cast<unsigned long long>(e + bias);
    if (c == (1ULL << (M + 1))) {
      c = 1ULL << M;
      ++ef;
    }
    if (ef >= emax_field) return pack(neg, emax_field, 0);
    return pack(neg, ef, c - (1ULL << M));
  }

  static double dec(W word) {
    const unsigned long long f = B::take(word);
    const bool neg = (f & sign_bit) != 0;
    const unsigned long long e = (f >> M) & emax_field;
    const unsigned long long m = f & ((1ULL << M) - 1);
    double r;
    if (e == emax_field)
      r = m ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else if (e == 0)
      r = std::ldexp(static_cast<double>(m), 1 - bias - M);
    else
      r = std::ldexp(static_cast<double>(m + (1ULL << M)), static_cast<int>(e) - bias - M);
    return neg ? -r : r;
  }
};

}  // namespace MiniFloat_PRIV

// Fixed point in bits Lo..Hi of W, two's complement, Frac fractional bits.
// The largest field value stands for +infinity, the smallest for NaN and
// the one above it for -infinity. Values at or beyond the largest finite
// magnitude saturate to the infinity codes.
template <class W, int Lo, int Hi, int Frac>
struct fixed_point {
  using B = MiniFloat_PRIV::field_bits<W, Lo, Hi>;
  static constexpr long long pinf = (1LL << (B::bits - 1)) - 1;
  static constexpr long long nan = -pinf - 1;
  static constexpr long long ninf = -pinf;
  // The saturation limit: the largest field value over 2^Frac.
  static constexpr double limit = static_cast<double>(pinf) / MiniFloat_PRIV::exp2i(Frac);

  static W enc(double v) {
    long long f;
    if (v == 0)
      f = 0;
    else if (std::isnan(v))
      f = nan;
    else if (v >= limit)
      f = pinf;
    else if (v <= -limit)
      f = ninf;
    else
      f = std::llround(std::ldexp(v, Frac));
    return B::place(static_cast<unsigned long long>(f));
  }

  static double dec(W word) {
    const unsigned long long u = B::take(word);
    const unsigned long long top = 1ULL << (B::bits - 1);
    const long long f = (u & top) ? static_cast<long long>(u | ~B::mask) : static_cast<long long>(u);
    if (f == pinf) return std::numeric_limits<double>::infinity();
    if (f == ninf) return -std::numeric_limits<double>::infinity();
    if (f == nan) return std::numeric_limits<double>::quiet_NaN();
    return std::ldexp(static_cast<double>(f), -Frac);
  }
};

// Non-negative small float in bits Lo..Hi of W: M mantissa bits at the
// bottom, the exponent field E above them. E = 0 is subnormal (m steps of
// 2^(2-P-M)); E = 1 .. max-1 stands for (1 + m/2^M) * 2^(E-P+1); the
// largest E is +infinity (m = 0) or NaN. A negative value is stored as
// its magnitude.
template <class W, int Lo, int Hi, int M, int P>
struct mini_float_nn {
  using B = MiniFloat_PRIV::field_bits<W, Lo, Hi>;
  static constexpr int X = B::bits - M;
  static_assert(M > 0 && X > 1);
  static constexpr unsigned long long emax_field = (1ULL << X) - 1;
  // The smallest subnormal step (2^-12 for the radius field).
  static constexpr double _exp2_126 = MiniFloat_PRIV::exp2i(2 - P - M);
  static constexpr W inf_code = B::place(emax_field << M);
  static constexpr W nan_code = B::place((emax_field << M) | 1);

  static W enc(double r) {
    if (r == 0) return 0;
    if (std::isnan(r)) return nan_code;
    if (std::isinf(r)) return inf_code;
    int b = 0;
    const double f = std::frexp(std::fabs(r), &b);  // |r| = f * 2^b, f in [0.5, 1)
    if (b < 3 - P) {
      // Below the smallest normal value; a count that rounds up to 2^M is
      // the smallest normal code, so no masking here.
      return B::place(static_cast<unsigned long long>(std::llround(std::ldexp(f, b + P + M - 2))));
    }
    if (b > static_cast<int>(emax_field) - P + 1) return inf_code;
    const auto c = static_cast<unsigned long long>(std::llround(std::ldexp(f, M + 1)));  // in [2^M, 2^(M+1)]
    if (c < (2ULL << M)) {
      const auto e = static_cast<unsigned long long>(b + P - 2);
      return B::place((e << M) | (c - (1ULL << M)));
    }
    const auto e = static_cast<unsigned long long>(b + P - 1);
    if (e >= emax_field) return inf_code;
    return B::place(e << M);
  }

  static double dec(W word) {
    const unsigned long long f = B::take(word);
    const unsigned long long e = f >> M;
    const unsigned long long m = f & ((1ULL << M) - 1);
    if (e == 0) return static_cast<double>(m) * _exp2_126;
    if (e == emax_field)
      return m ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return std::ldexp(static_cast<double>(m + (1ULL << M)), static_cast<int>(e) - P + 1 - M);
  }
};

}  // namespace tulk
