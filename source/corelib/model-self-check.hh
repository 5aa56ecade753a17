// Self-check routines of the number codes of the model library. No program
// calls them; they stay exported for diagnosis in the field.
#pragma once

#include <ostream>
#include <span>

namespace tulk_test {

// A reference value of a signed small-float layout and the fields it
// encodes to.
struct mini_float_ref {
  double value;
  unsigned sign, exp;
  unsigned long long mant;
};
// The references of the binary32-like layout (mantissa from bit 3) and of
// the binary16-like one (mantissa from bit 8).
std::span<const mini_float_ref> binary32_refs();
std::span<const mini_float_ref> binary16_refs();

// Runs the fixed-point scheme on an 8-bit field (bits 5-12, 2 fractional
// bits) over reference pairs, prints one debug line per pair and returns
// the number of mismatches.
int chk_fixed_point();

// Writes the reference patterns of the signed small-float layouts to
// stderr, and the decoded value of every code of the 11-bit small-float
// and fixed-point layouts to `table` ("a <code>: <value>", then "b <code
// re-encoded>: <its value>"). Returns 0.
int chk_mini_float(std::ostream& table);

// Kept for callers of the library's self-checks; checks nothing, returns 0.
int chk_serializer();

}  // namespace tulk_test
