// Helpers for testing stream buffers: reproducible byte patterns, a reader
// that drains a stream buffer with a random mix of operations, and the error
// code a failing call throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>
#include <system_error>

namespace tulk_test {

// n bytes that depend on seed only (not compressible).
std::string pattern_bytes(std::size_t n, std::uint64_t seed);

// Reads sb to its end with single-byte reads, peeks, put-backs inside the
// get area, and small, medium and large (buffer-bypassing) bulk reads, chosen
// by a generator seeded with seed. Returns every byte read, in order.
std::string read_mixed(std::streambuf& sb, std::uint64_t seed);

// Runs f and returns the code of the std::system_error it throws; a test
// failure when it throws none.
std::error_code thrown_code(const std::function<void()>& f);

// Runs f and returns the message of the std::runtime_error it throws, or
// "(nothing thrown)".
std::string thrown_message(const std::function<void()>& f);

}  // namespace tulk_test
