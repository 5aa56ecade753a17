/*
 * Inflates gzip members held in memory through a filter stream and checks the bytes, the errors
 * and where the source is left. Each test packs data, wraps it with mem_source, puts inputFilter
 * on top and reads through the standard streambuf calls. The filter works on the source by
 * reference, so the source must outlive it and can be read again after close(). close() is also
 * the step that verifies the member, so a cut stream may read quietly to its end and fail only
 * there.
 */
#include "corelib/gzip-input.hh"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "testutil/gzip-bytes.hh"
#include "testutil/stream-check.hh"

namespace {

using tulk_test::thrown_code;

using traits = std::streambuf::traits_type;

using tulk_test::gzip;

std::unique_ptr<tulk::Streambuf> mem_source(const std::string& bytes) {
  tulk::mutable_mem_file f;
  f.append(bytes);
  return tulk::make_streambuf(tulk::mem_file(std::move(f)));
}

// The result of sbumpc stays an int until it has been compared with eof; narrowed to char first, a
// byte 0xFF could pass for the end.
std::string read_all(std::streambuf& sb) {
  std::string out;
  for (int c; (c = sb.sbumpc()) != traits::eof();) out += traits::to_char_type(c);
  return out;
}

const std::error_code gzip_error = std::make_error_code(std::io_errc::stream);

// Text with some repetition, so that it compresses into a long member.
std::string sample(std::size_t n) {
  // The second argument of pattern_bytes changes only once per 900 bytes, so neighbouring pieces
  // are made with the same one. The last piece may overshoot, and resize cuts the text to exactly
  // n.
  std::string s;
  while (s.size() < n) s += tulk_test::pattern_bytes(300, s.size() / 900) + "neuron trace ";
  s.resize(n);
  return s;
}

TEST(GzipInput, MemberFollowedByOtherBytes) {
  const std::string data = sample(300000);
  for (std::uint64_t seed : {1, 2}) {
    auto src = mem_source(gzip(data) + "AFTER");
    auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
    ASSERT_TRUE(gz);
    EXPECT_EQ(tulk_test::read_mixed(*gz, seed), data);
    gz->close();
    // The inflater may take in more input than the member holds, yet after close() the source must
    // stand right behind the member.
    EXPECT_EQ(read_all(*src), "AFTER");
  }
}

TEST(GzipInput, CloseFinishesAnUnreadMemberAndChecksIt) {
  const std::string data = sample(100000);
  const std::string packed = gzip(data);
  auto src = mem_source(packed + "AFTER");
  auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
  std::string head(1000, '\0');
  ASSERT_EQ(gz->sgetn(head.data(), 1000), 1000);
  EXPECT_EQ(head, data.substr(0, 1000));
  // 99000 inflated bytes are still unread here; close() has to get past them to reach the trailer
  // and the bytes after it.
  gz->close();
  EXPECT_EQ(read_all(*src), "AFTER");

  // The same member with a damaged CRC: reading up to it fails, and so
  // does a close that checks it.
  std::string bad = packed;
  // A gzip member ends in a 4-byte CRC and a 4-byte length, so size - 6 is the third CRC byte. The
  // deflated data stays intact.
  bad[bad.size() - 6] ^= 1;
  for (bool read_first : {true, false}) {
    auto src2 = mem_source(bad);
    auto gz2 = tulk::Streambuf::inputFilter(*src2, "gzip");
    if (read_first) {
      EXPECT_EQ(thrown_code([&] { read_all(*gz2); }), gzip_error);
    }
    // The close fails in both rounds: an error already thrown by a read does not make it succeed.
    EXPECT_EQ(thrown_code([&] { gz2->close(); }), gzip_error);
  }
}

TEST(GzipInput, TruncatedMemberReadsAPrefixAndCloseThrows) {
  const std::string data = sample(200000);
  const std::string packed = gzip(data);
  // The cuts fall inside the 10-byte fixed header, right after it, in mid-member, before the
  // 8-byte trailer, and one byte short of the end.
  for (std::size_t keep : {std::size_t{5}, std::size_t{10}, packed.size() / 2, packed.size() - 8,
                           packed.size() - 1}) {
    SCOPED_TRACE(keep);
    auto src = mem_source(packed.substr(0, keep));
    auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
    const std::string got = read_all(*gz);
    // How much comes out of a cut member is left open; whatever does must match the start of the
    // data.
    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_EQ(gz->sgetc(), traits::eof());
    EXPECT_EQ(thrown_code([&] { gz->close(); }), gzip_error);
  }
}

TEST(GzipInput, DataThatIsNotGzipFailsTheRead) {
  auto src = mem_source(std::string(1000, 'x'));
  auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
  EXPECT_EQ(thrown_code([&] { gz->sgetc(); }), gzip_error);
}

// The position counts inflated bytes: 100 after the first read, 50 after seeking back, 51 after
// one byte, 71 after skipping 20, and 72 after the next byte.
TEST(GzipInput, OnlyRelativeSeeksInsideTheGetAreaWork) {
  const std::string data = sample(50000);
  auto src = mem_source(gzip(data));
  auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
  const auto in = std::ios_base::in;
  EXPECT_EQ(gz->pubseekoff(0, std::ios_base::cur, in), 0);
  std::string head(100, '\0');
  ASSERT_EQ(gz->sgetn(head.data(), 100), 100);
  EXPECT_EQ(gz->pubseekoff(0, std::ios_base::cur, in), 100);
  EXPECT_EQ(gz->pubseekoff(-50, std::ios_base::cur, in), 50);
  EXPECT_EQ(gz->sbumpc(), traits::to_int_type(data[50]));
  EXPECT_EQ(gz->pubseekoff(20, std::ios_base::cur, in), 71);
  EXPECT_EQ(gz->sbumpc(), traits::to_int_type(data[71]));

  const std::error_code espipe(ESPIPE, std::generic_category());
  EXPECT_EQ(thrown_code([&] { gz->pubseekpos(0, in); }), espipe);
  EXPECT_EQ(thrown_code([&] { gz->pubseekoff(0, std::ios_base::end, in); }), espipe);
  EXPECT_EQ(thrown_code([&] { gz->pubseekoff(100000, std::ios_base::cur, in); }), espipe);
  // The three refused seeks must not move the position, so the next byte is still number 72.
  EXPECT_EQ(gz->sbumpc(), traits::to_int_type(data[72]));
  EXPECT_EQ(gz->in_avail() > 0, true);
}

TEST(GzipInput, SecondCloseReportsAnInflaterError) {
  auto src = mem_source(gzip("abc"));
  auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
  EXPECT_EQ(read_all(*gz), "abc");
  gz->close();
  // Closing is not repeatable: even after a good first close, the second one throws.
  EXPECT_EQ(thrown_code([&] { gz->close(); }), gzip_error);
}

TEST(GzipInput, OtherFilterNamesGiveNothing) {
  auto src = mem_source("x");
  EXPECT_EQ(tulk::Streambuf::inputFilter(*src, "zstd"), nullptr);
  EXPECT_EQ(tulk::Streambuf::inputFilter(*src, ""), nullptr);
}

}  // namespace

// An empty or cut source ends the inflated stream: no endless wait for
// bytes that never come.
TEST(GzipInput, EmptyAndCutSourcesEnd) {
  // The 5000-byte sample bounds the output of each cut. An empty source counts as cut too: it
  // reads as empty, but its close throws.
  const std::string whole = gzip(sample(5000));
  for (const std::string& bytes : {std::string(), whole.substr(0, 5), whole.substr(0, whole.size() / 2)}) {
    auto src = mem_source(bytes);
    auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
    ASSERT_TRUE(gz);
    const std::string got = read_all(*gz);
    EXPECT_LE(got.size(), 5000u);
    EXPECT_EQ(thrown_code([&] { gz->close(); }), gzip_error) << bytes.size();
  }
}
