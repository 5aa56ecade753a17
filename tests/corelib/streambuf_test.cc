/*
 * Checks reading and writing through the library's stream buffers against known pattern bytes. The
 * input tests run one set of expectations over a disk file and two memory files, covering mixed
 * reads, seeks and put-backs across the edge of the buffered part. The output tests keep a string
 * of what the file should hold and compare it after a sync, a close and a destruction. System
 * errors and moves outside the data are caught as exceptions and compared by error code, while a
 * second close must end the process.
 */
#include "corelib/streambuf.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "corelib/mem-file.hh"
#include "testutil/stream-check.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk_test::thrown_code;

using traits = std::streambuf::traits_type;

tulk::mem_file make_mem(const std::string& bytes, bool small) {
  tulk::mutable_mem_file f(small);
  f.append(bytes);
  return tulk::mem_file(std::move(f));
}

// Error codes are equal only if value and category both match, so expected errno values are put in
// the generic category.
std::error_code generic(int e) { return {e, std::generic_category()}; }

class InputSources : public ::testing::Test {
 protected:
  tulk_test::TempDir dir;
  const std::string data = tulk_test::pattern_bytes(1'234'567, 7);

  // The same bytes behind a file and behind small-started and paged memory
  // files.
  std::vector<std::pair<std::string, std::unique_ptr<tulk::Streambuf>>> sources() {
    // Each call writes the file again and opens new streams, so a test starts at position 0
    // whatever an earlier round read.
    const auto path = dir / "data";
    tulk_test::write_file(path, data);
    std::vector<std::pair<std::string, std::unique_ptr<tulk::Streambuf>>> v;
    v.emplace_back("file", tulk::make_streambuf(path.c_str()));
    v.emplace_back("small mem_file", tulk::make_streambuf(make_mem(data, true)));
    v.emplace_back("paged mem_file", tulk::make_streambuf(make_mem(data, false)));
    return v;
  }
};

TEST_F(InputSources, MixedReadsDeliverEveryByteOnce) {
  for (std::uint64_t seed : {1, 2, 3}) {
    for (auto& [name, sb] : sources()) {
      EXPECT_EQ(tulk_test::read_mixed(*sb, seed), data) << name << " seed " << seed;
      EXPECT_EQ(sb->sgetc(), traits::eof()) << name;
      sb->close();
    }
  }
}

TEST_F(InputSources, SeeksAndPositions) {
  for (auto& [name, sb] : sources()) {
    SCOPED_TRACE(name);
    const auto in = std::ios_base::in;
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::end, in), std::streamoff(data.size()));
    EXPECT_EQ(sb->sgetc(), traits::eof());
    EXPECT_EQ(sb->pubseekpos(5000, in), 5000);
    // sbumpc steps to 5001, hence 5011 after a move of 10; sgetc does not step, so the move of -11
    // returns to 5000.
    EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[5000]));
    // Relative moves inside the get area and out of it.
    EXPECT_EQ(sb->pubseekoff(10, std::ios_base::cur, in), 5011);
    EXPECT_EQ(sb->sgetc(), traits::to_int_type(data[5011]));
    EXPECT_EQ(sb->pubseekoff(-11, std::ios_base::cur, in), 5000);
    EXPECT_EQ(sb->sgetc(), traits::to_int_type(data[5000]));
    EXPECT_EQ(sb->pubseekoff(500000, std::ios_base::cur, in), 505000);
    EXPECT_EQ(sb->sgetc(), traits::to_int_type(data[505000]));
    EXPECT_EQ(sb->pubseekoff(-3, std::ios_base::end, in), std::streamoff(data.size() - 3));
    EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[data.size() - 3]));
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, in), std::streamoff(data.size() - 2));
    // Without the input side nothing moves.
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::beg, std::ios_base::out), -1);
    EXPECT_EQ(sb->pubseekpos(0, std::ios_base::out), -1);
    EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, in), std::streamoff(data.size() - 2));
  }
}

TEST_F(InputSources, PutBackAcrossTheGetAreaStart) {
  for (auto& [name, source] : sources()) {
    tulk::Streambuf* const sb = source.get();  // a plain name, for the lambda below
    SCOPED_TRACE(name);
    std::string head(4096, '\0');
    ASSERT_EQ(sb->sgetn(head.data(), 4096), 4096);
    // Use up the get area and refill it: stepping back from its first byte
    // refills from the byte before.
    while (!sb->pending().empty()) sb->sbumpc();
    ASSERT_NE(sb->sgetc(), traits::eof());
    const std::streamoff at = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    // A put-back through the source answers 0 rather than the byte.
    EXPECT_EQ(sb->sungetc(), 0);
    EXPECT_EQ(sb->sgetc(), traits::to_int_type(data[at - 1]));
    // The position is now at - 1, and this step leads to at - 2. The two reads that follow go
    // forward over both bytes, showing that stepping back lost nothing.
    EXPECT_EQ(sb->sungetc(), 0);
    EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[at - 2]));
    EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[at - 1]));
    EXPECT_EQ(sb->pubseekpos(0, std::ios_base::in), 0);
    // Nothing lies before the start.
    EXPECT_EQ(thrown_code([&] { sb->sungetc(); }), generic(EINVAL));
    EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[0]));
  }
}

TEST_F(InputSources, LargeFileReadBypassesTheBuffer) {
  const auto path = dir / "large";
  tulk_test::write_file(path, data);
  auto sb = tulk::make_streambuf(path.c_str());
  std::string got(100000, '\0');
  ASSERT_EQ(sb->sgetn(got.data(), 100000), 100000);
  EXPECT_EQ(got, data.substr(0, 100000));
  // 12 x 8192 bytes went straight into got; the last 1696 came through one
  // 8192-byte refill of the buffer.
  EXPECT_EQ(sb->in_avail(), 8192 - 1696);
  // The position counts what the caller has received, not the 13 x 8192 = 106496 bytes taken from
  // the file.
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in), 100000);
}

TEST(MemFileStreambuf, SeekBeyondTheEndFailsAndChangesNothing) {
  const std::string data = tulk_test::pattern_bytes(10000, 9);
  auto sb = tulk::make_streambuf(make_mem(data, true));
  EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[0]));
  const std::streamsize avail = sb->in_avail();
  EXPECT_EQ(thrown_code([&] { sb->pubseekpos(10001, std::ios_base::in); }), generic(EINVAL));
  // One byte has been read, so this aims at 1 + 10000 = 10001, one past the end.
  EXPECT_EQ(thrown_code([&] { sb->pubseekoff(10000, std::ios_base::cur, std::ios_base::in); }),
            generic(EINVAL));
  EXPECT_EQ(thrown_code([&] { sb->pubseekoff(-1, std::ios_base::beg, std::ios_base::in); }),
            generic(EINVAL));
  EXPECT_EQ(sb->in_avail(), avail);
  EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[1]));

  // The end itself is a valid target. in_avail then answers -1, the stream buffer's way to say
  // that no more bytes will come, where 0 would mean not known.
  EXPECT_EQ(sb->pubseekpos(10000, std::ios_base::in), 10000);
  EXPECT_EQ(sb->in_avail(), -1);
  EXPECT_EQ(sb->sgetc(), traits::eof());
}

TEST(MemFileStreambuf, EmptyAndClosedFiles) {
  auto none = tulk::make_streambuf(tulk::mem_file());
  EXPECT_EQ(none->sgetc(), traits::eof());
  EXPECT_EQ(none->pubseekoff(0, std::ios_base::end, std::ios_base::in), 0);
  none->close();

  // Closing releases the stream's reference to the file.
  tulk::mem_file m = make_mem("abc", true);
  // The copy of m gives the file its second reference, and close must drop it while sb itself
  // still exists.
  auto sb = tulk::make_streambuf(tulk::mem_file(m));
  EXPECT_EQ(m.head()->refs.load(), 2u);
  sb->close();
  EXPECT_EQ(m.head()->refs.load(), 1u);
}

TEST(FileStreambuf, OpenAndReadFailures) {
  tulk_test::TempDir dir;
  EXPECT_EQ(thrown_code([&] { tulk::make_streambuf((dir / "missing").c_str()); }), generic(ENOENT));
  // A directory opens but cannot be read.
  auto sb = tulk::make_streambuf(dir.path().c_str());
  EXPECT_EQ(thrown_code([&] { sb->sgetc(); }), generic(EISDIR));
}

TEST(FileStreambufDeathTest, SecondCloseStops) {
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "f", "x");
  auto sb = tulk::make_streambuf((dir / "f").c_str());
  sb->close();
  // The death test runs the statement in a child process, so here sb has been closed only once.
  EXPECT_DEATH(sb->close(), "_file");
}

TEST(OutputStreambuf, WritesSeeksAndBypass) {
  tulk_test::TempDir dir;
  const auto path = dir / "out";
  const std::string big = tulk_test::pattern_bytes(100000, 11);
  auto sb = tulk::make_output_streambuf(path.c_str());
  const auto out = std::ios_base::out;
  std::string want;
  sb->sputc('a');
  want += 'a';
  ASSERT_EQ(sb->sputn("bcdef", 5), 5);
  want += "bcdef";
  // Six bytes may still be waiting in the buffer here; they have to reach the file before these,
  // or the order breaks.
  ASSERT_EQ(sb->sputn(big.data(), 100000), 100000);
  want += big;
  for (int i = 0; i < 20000; ++i) sb->sputc(static_cast<char>(i));
  for (int i = 0; i < 20000; ++i) want += static_cast<char>(i);
  // The position includes bytes still buffered: 6 + 100000 + 20000 = 120006.
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, out), std::streamoff(want.size()));
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::beg, std::ios_base::in), -1);

  // Overwrite inside what was written, then go on at the end.
  EXPECT_EQ(sb->pubseekpos(2, out), 2);
  ASSERT_EQ(sb->sputn("XY", 2), 2);
  want.replace(2, 2, "XY");
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::end, out), std::streamoff(want.size()));
  ASSERT_EQ(sb->sputn("tail", 4), 4);
  want += "tail";
  EXPECT_EQ(sb->pubsync(), 0);
  EXPECT_EQ(tulk_test::read_file(path), want);
  sb->close();
  EXPECT_EQ(tulk_test::read_file(path), want);

  // Destruction without close writes what is buffered.
  {
    // Opening the path again must drop the old contents, as the five bytes are all that may be
    // left afterwards.
    auto sb2 = tulk::make_output_streambuf(path.c_str());
    sb2->sputn("short", 5);
  }
  EXPECT_EQ(tulk_test::read_file(path), "short");
}

TEST(OutputStreambuf, WriteFailuresAreThrown) {
  auto sb = tulk::make_output_streambuf("/dev/full");
  // Writes to /dev/full fail with ENOSPC, but these five bytes only go into the buffer, so the
  // failure shows first at the sync.
  ASSERT_EQ(sb->sputn("12345", 5), 5);
  EXPECT_EQ(thrown_code([&] { sb->pubsync(); }), generic(ENOSPC));
  sb->sputn("6", 1);
  // close has to write what is buffered, so it reports the failure too.
  EXPECT_EQ(thrown_code([&] { sb->close(); }), generic(ENOSPC));
}

}  // namespace
