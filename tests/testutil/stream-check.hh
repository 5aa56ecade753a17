// Helpers for testing stream buffers: reproducible byte patterns and a
// reader that drains a stream buffer with a random mix of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace tulk_test {

// n bytes that depend on seed only (not compressible).
std::string pattern_bytes(std::size_t n, std::uint64_t seed);

// Reads sb to its end with single-byte reads, peeks, put-backs inside the
// get area, and small, medium and large (buffer-bypassing) bulk reads, chosen
// by a generator seeded with seed. Returns every byte read, in order.
std::string read_mixed(std::streambuf& sb, std::uint64_t seed);

}  // namespace tulk_test
