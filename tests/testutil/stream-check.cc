/*
 * Produces repeatable test bytes, drains stream buffers through a changing mix of calls, and turns
 * expected exceptions into values to compare. Equal seeds give equal bytes and an equal sequence
 * of operations, so a failing read can be repeated.
 */
#include "testutil/stream-check.hh"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace tulk_test {

namespace {

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

// Each generator step yields eight bytes, lowest first whatever the machine's byte order. For n =
// 10 the second step gives only two, and a shorter result is a prefix of a longer one with the
// same seed.
std::string pattern_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t s = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = splitmix(s);
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string read_mixed(std::streambuf& sb, std::uint64_t seed) {
  using traits = std::streambuf::traits_type;
  std::mt19937_64 rng(seed);
  std::string out;
  std::string chunk;
  // The bytes of a short read are kept before false tells the caller that the end was reached.
  auto bulk = [&](std::size_t n) {
    chunk.resize(n);
    std::streamsize got = sb.sgetn(chunk.data(), static_cast<std::streamsize>(n));
    out.append(chunk.data(), static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got) == n;
  };
  for (;;) {
    switch (rng() % 6) {
      case 0: {
        int c = sb.sbumpc();
        if (traits::eq_int_type(c, traits::eof())) return out;
        out += traits::to_char_type(c);
        break;
      }
      case 1: {
        int peek = sb.sgetc();
        int c = sb.sbumpc();
        if (peek != c) throw std::logic_error("sgetc and sbumpc disagree");
        if (traits::eq_int_type(c, traits::eof())) return out;
        out += traits::to_char_type(c);
        break;
      }
      case 2: {
        // After a successful sbumpc the byte is inside the get area.
        int c = sb.sbumpc();
        if (traits::eq_int_type(c, traits::eof())) return out;
        // sungetc steps back onto c and sbumpc takes it again, so the byte is appended just once.
        if (sb.sungetc() != c || sb.sbumpc() != c) throw std::logic_error("put-back returned another byte");
        out += traits::to_char_type(c);
        break;
      }
      case 3:
        if (!bulk(1 + rng() % 300)) return out;
        break;
      case 4:
        if (!bulk(1 + rng() % 20000)) return out;
        break;
      default:
        if (!bulk(8192 + rng() % 200000)) return out;
        break;
    }
  }
}

std::error_code thrown_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code();
  }
  // Only a normal return of f gets here; exceptions of other types pass through to the caller.
  ADD_FAILURE() << "no std::system_error thrown";
  return {};
}

std::string thrown_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    // std::system_error derives from std::runtime_error, so its message is returned too.
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace tulk_test
