// Sample files and the gzip form of a patch: the exact bytes, cut and
// hostile files, and the inflate check in both directions.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testutil/temp-dir.hh"
#include "vivev/sample-file.hh"
#include "vivev/sample-zlib.hh"

namespace {

using tulk::trace::CompressedSample;
using tulk::trace::compress_zlib;
using tulk::trace::decompress_zlib;
using bytes = std::vector<std::uint8_t>;

// The result may hold zero bytes, so compare it with strings built from an explicit length.
std::string saved(const std::vector<CompressedSample>& s) {
  std::ostringstream out;
  EXPECT_TRUE(tulk::trace::save(s, out));
  return out.str();
}

// The standard fixes the engine's sequence, so a seed gives the same bytes in every run; being
// noise, they hardly compress.
bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(g());
  return b;
}

TEST(SampleFile, ExactBytes) {
  EXPECT_EQ(saved({}), std::string(1, '\0'));
  // A record is label, length, data, and labels are folded so that small negatives stay short: -1
  // becomes 1, 0 stays 0, 1 becomes 2. After the one-byte count the records take 3, 2 and 4 bytes,
  // ten in all; the explicit 10 keeps the zero bytes from ending the literal.
  const std::vector<CompressedSample> three{{{0xab}, -1}, {{}, 0}, {{0xcd, 0xef}, 1}};
  EXPECT_EQ(saved(three), std::string("\x03\x01\x01\xab\x00\x00\x02\x02\xcd\xef", 10));
  // Wider labels and lengths are LEB128 over several bytes.
  const std::vector<CompressedSample> wide{{bytes(200, 7), -65}};
  // Label -65 folds to 129, written 81 01, and length 200 is written c8 01. With one byte of count
  // and 200 of data that makes 205.
  const std::string w = saved(wide);
  EXPECT_EQ(w.substr(0, 5), std::string("\x01\x81\x01\xc8\x01", 5));
  EXPECT_EQ(w.size(), 205u);
}

TEST(SampleFile, RoundTripLeavesTheStreamAfterTheLastRecord) {
  std::vector<CompressedSample> in;
  for (int i = 0; i < 40; ++i) in.push_back({random_bytes(300 + 97 * i, i), i % 3 - 1});
  // The smallest label folds to 2^32 - 1, the largest value a label can have in the file.
  in.push_back({{}, std::numeric_limits<std::int32_t>::min()});
  std::istringstream file(saved(in) + "tail");
  // The record already in out must be gone after the load; if load appended, the size check would
  // fail.
  std::vector<CompressedSample> out{{{1}, 5}};
  ASSERT_TRUE(tulk::trace::load(out, file));
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].label, in[i].label);
    EXPECT_EQ(out[i].data, in[i].data);
  }
  std::string rest;
  file >> rest;
  EXPECT_EQ(rest, "tail");
}

TEST(SampleFile, EveryCutIsIncomplete) {
  const std::string whole = saved({{{1, 2, 3}, 1}, {bytes(5000, 9), -1}});
  // The first record ends at byte 6. The cuts fall before the count, right after it, after the
  // first record's length, one byte short of its data, between the records, inside the second's
  // data and one byte before the end.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{6},
                        std::size_t{4100}, whole.size() - 1}) {
    SCOPED_TRACE(n);
    std::istringstream cut(whole.substr(0, n));
    std::vector<CompressedSample> out;
    EXPECT_FALSE(tulk::trace::load(out, cut));
  }
}

TEST(SampleFile, HostileCountsAreRefusedWithoutReserving) {
  // Counts and lengths far beyond the bytes that follow, in a file stream
  // (which cannot tell its rest up front).
  tulk_test::TempDir tmp("sample-file");
  // The count is eight groups of seven bits, 2^56 - 1, with a single empty record behind it; the
  // length is 2^32 - 1 with one byte behind it; the label has its only set bit at position 35.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\xff\xff\xff\xff\xff\xff\xff\x7f\x00\x00", 10), "count 2^56"},
      {std::string("\x01\x00\xff\xff\xff\xff\x0f\x01", 8), "length 2^32"},
      {std::string("\x01\x80\x80\x80\x80\x80\x01\x00", 8), "label past 32 bits"},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(name);
    tulk_test::write_file(tmp / "s.samp", text);
    std::ifstream in(tmp / "s.samp", std::ios::binary);
    std::vector<CompressedSample> out;
    EXPECT_FALSE(tulk::trace::load(out, in));
    // A record may have been read before the bytes ran out, so a small capacity is allowed.
    EXPECT_LT(out.capacity(), 16u);
  }
}

// f() must throw std::runtime_error with the text what.
template <class F>
void expect_error(F f, const char* what) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << what;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), what);
  }
}

TEST(SampleFile, StreamFailures) {
  std::vector<CompressedSample> out;
  std::ifstream missing("/nonexistent/s.samp", std::ios::binary);
  expect_error([&] { tulk::trace::load(out, missing); }, "failed to read");
  // Linux opens a folder for reading and fails the read itself, so this error arises later than
  // the missing file's.
  std::ifstream folder("/", std::ios::binary);
  expect_error([&] { tulk::trace::load(out, folder); }, "failed to read");
  std::ofstream full("/dev/full", std::ios::binary);
  expect_error([&] { tulk::trace::save({{bytes(10000, 1), 0}}, full); }, "failed to write");
}

TEST(SampleZlib, LengthsAreWholeBlocksThatInflateBack) {
  const std::pair<bytes, const char*> cases[] = {
      {{}, "empty"},
      {{42}, "one byte"},
      {bytes(1024, 0), "one slice"},
      {random_bytes(1025, 1), "a slice and a byte"},
      {bytes(147456, 0), "black patch"},
      {random_bytes(147456, 2), "noise patch"},
  };
  for (const auto& [in, name] : cases) {
    SCOPED_TRACE(name);
    const bytes z = compress_zlib(in.data(), in.size());
    ASSERT_FALSE(z.empty());
    EXPECT_EQ(z.size() % tulk::trace::kZlibBlock, 0u);
    EXPECT_EQ(z[0], 0x1f);
    EXPECT_EQ(z[1], 0x8b);
    // The extra byte gives the empty case a real buffer to pass; it is dropped before the
    // comparison.
    bytes back(in.size() + 1, 0x55);
    EXPECT_TRUE(decompress_zlib(back.data(), in.size(), z));
    back.pop_back();
    EXPECT_EQ(back, in);
    // zlib's own reader agrees.
    uLongf n = static_cast<uLongf>(in.size() + 16);
    bytes raw(n);
    z_stream s{};
    // 31 is 15 for the largest window plus 16 for gzip only, so a bare zlib stream would be
    // rejected.
    ASSERT_EQ(inflateInit2(&s, 31), Z_OK);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = raw.data();
    s.avail_out = static_cast<uInt>(raw.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(s.total_out, in.size());
    inflateEnd(&s);
  }
}

TEST(SampleZlib, OnlyTheExactSizeIsAccepted) {
  const bytes in = random_bytes(147456, 3);
  const bytes z = compress_zlib(in.data(), in.size());
  // One byte larger than the data because a call below offers size + 1 bytes of room.
  bytes out(in.size() + 1);
  EXPECT_FALSE(decompress_zlib(out.data(), in.size() - 1, z));
  EXPECT_FALSE(decompress_zlib(out.data(), in.size() + 1, z));
  EXPECT_TRUE(decompress_zlib(out.data(), in.size(), z));
  // A member cut short is short, whatever the room.
  const bytes cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
  EXPECT_FALSE(decompress_zlib(out.data(), in.size(), cut));
  // No input is not an empty member: even with zero bytes wanted, the gzip framing has to be
  // there.
  EXPECT_FALSE(decompress_zlib(out.data(), 0, bytes{}));
  // Bytes that are not gzip at all.
  EXPECT_THROW(decompress_zlib(out.data(), in.size(), bytes(600, 0x42)), std::system_error);
}

}  // namespace
