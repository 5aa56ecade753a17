// Streams over in-memory files: bulk writes and reads across pages, seeks
// to the end and past it, put-back across a page edge, lines.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "convert/mem-file-buf.hh"

namespace tulk::convert {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 4096 term moves the letters on by one more in each block of 4096 bytes. Bytes on
  // either side of an edge differ as well: text[4095] is 'n' and text[4096] is 'v'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

tulk::mem_file written(const std::string& text) {
  mem_file_out out(tulk::mutable_mem_file(false));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return out.take();
}

std::string content(const tulk::mem_file& f) {
  std::string s;
  for (std::uint64_t off = 0; off < f.length();) {
    // map may give less than the rest of the file, so the loop moves on by the size of each span.
    auto span = f.map(off);
    s.append(span.data(), span.size());
    off += span.size();
  }
  return s;
}

TEST(MemFileBuf, BulkAndSmallWritesKeepTheOrder) {
  for (std::size_t n : {0u, 5u, 8191u, 20000u, 600000u}) {
    const std::string text = pattern(n);
    mem_file_out out(tulk::mutable_mem_file(false));
    out << "head:";
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out << ":tail";
    const tulk::mem_file f = out.take();
    // "head:" and ":tail" add five bytes each.
    EXPECT_EQ(f.length(), n + 10) << n;
    EXPECT_EQ(content(f), "head:" + text + ":tail") << n;
  }
}

TEST(MemFileBuf, BulkReadsAcrossPages) {
  const std::string text = pattern(300000);
  mem_file_in in(written(text));
  std::string a(10, '\0'), b(250000, '\0'), c(50000, '\0');
  in.read(a.data(), 10);
  in.read(b.data(), 250000);
  in.read(c.data(), 50000);
  // gcount counts the last read alone: 300000 - 10 - 250000 leaves 49990 of the 50000 bytes asked
  // for.
  EXPECT_EQ(in.gcount(), 49990);
  EXPECT_TRUE(in.eof());
  c.resize(49990);
  EXPECT_EQ(a + b + c, text);
}

TEST(MemFileBuf, SeekToTheEndAndPastIt) {
  const std::string text = pattern(10000);
  mem_file_in in(written(text));
  in.seekg(10000);
  EXPECT_EQ(in.tellg(), 10000);
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  // The get at the end set eofbit and failbit. With failbit still set, seekg would not move.
  in.clear();
  in.seekg(4095);
  EXPECT_EQ(in.get(), text[4095]);
  EXPECT_EQ(in.get(), text[4096]);
  in.unget();
  in.unget();  // back before the page the get area holds
  EXPECT_EQ(in.get(), text[4095]);
  // The buffer is used without a stream because istream's seekg would catch the exception and turn
  // it into badbit.
  mem_file_buf raw(written(text));
  try {
    raw.pubseekpos(10001);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
  }
}

TEST(MemFileBuf, LinesOfAnAnswer) {
  mem_file_in in(written("7:a\n9:b\nlast"));
  std::string line, all;
  while (std::getline(in, line)) all += "[" + line + "]";
  // The last line has no newline but still counts; the getline after it finds nothing and ends the
  // loop.
  EXPECT_EQ(all, "[7:a][9:b][last]");
  EXPECT_TRUE(in.eof() && !in.bad());
}

}  // namespace
}  // namespace tulk::convert
