// Diff lines and files: the nodes each form names, the exact refusal texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/temp-dir.hh"
#include "vivev/diff-file.hh"

namespace {

using tulk::vivev::parse_diff_line;
using tulk::vivev::read_diff_file;

// An empty error marks a line that must be accepted; otherwise error is the exact text of the
// exception.
struct line_case {
  std::string line;
  std::vector<std::uint32_t> nodes;  // when error is empty
  std::string error;
};

// The number in a refusal tells how far parsing got: none for a bad first number, 2 for trailing
// characters after it, 3 for a bad second number, 4 for trailing characters after that. "!17/18"
// is refused for its form but "!17/18x" with 4, so the syntax check comes first. 4294967295 is the
// largest 32-bit value, and one more is refused.
const line_case line_cases[] = {
    {"+17", {17}, ""},
    {"-17", {17}, ""},
    {"!17", {17}, ""},
    {"+17/18", {17, 18}, ""},
    {"-17/18", {17, 18}, ""},
    {"+007", {7}, ""},
    {"+17\r", {17}, ""},
    {"", {}, ""},
    {"+4294967295", {4294967295u}, ""},
    {"!17/18", {}, "wrong diff format"},
    {"x17", {}, "wrong diff format"},
    {"+", {}, "cannot parse line"},
    {"+x", {}, "cannot parse line"},
    {"+-5", {}, "cannot parse line"},
    {"+4294967296", {}, "cannot parse line"},
    {"+17x", {}, "cannot parse line 2"},
    {"+17 ", {}, "cannot parse line 2"},
    {" +17", {}, "cannot parse line"},
    {"+17/", {}, "cannot parse line 3"},
    {"+17/x", {}, "cannot parse line 3"},
    {"+17/4294967296", {}, "cannot parse line 3"},
    {"+17/18x", {}, "cannot parse line 4"},
    {"!17/18x", {}, "cannot parse line 4"},
};

TEST(DiffLine, NodesAndRefusals) {
  for (const auto& c : line_cases) {
    SCOPED_TRACE(c.line);
    std::vector<tulk::node_id> out;
    if (c.error.empty()) {
      parse_diff_line(c.line, out);
      EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.end()), c.nodes);
    } else {
      try {
        parse_diff_line(c.line, out);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error.c_str());
      }
      // Holds for "+17x" too: a first number that parsed well must not be left in out when the
      // rest of the line is refused.
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(DiffFile, ReadsEveryLineInOrder) {
  tulk_test::TempDir dir;
  const std::string path = dir / "a.diff";
  tulk_test::write_file(path, "+3\r\n\n-1/2\n!9");  // no final line feed
  // The 100 already present shows that nodes are appended and the vector is not cleared.
  std::vector<tulk::node_id> out{100};
  read_diff_file(path, out);
  EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.end()), (std::vector<std::uint32_t>{100, 3, 1, 2, 9}));
}

TEST(DiffFile, MissingFileAndBadLine) {
  tulk_test::TempDir dir;
  std::vector<tulk::node_id> out;
  try {
    read_diff_file(dir / "none.diff", out);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to read file");
  }
  try {
    read_diff_file(dir.path().string(), out);  // a directory opens but cannot be read
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to read file");
  }
  const std::string path = dir / "b.diff";
  // The 2 in the expected text is not the position in the file; "+17x" alone gives the same
  // message.
  tulk_test::write_file(path, "+1\n+2x\n");
  try {
    read_diff_file(path, out);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot parse line 2");
  }
}

}  // namespace
