/*
 * Checks the key=value store Options, which is filled by putLine and read back as lines by
 * getLines. Its changed flag reports removals, not lines put in, and reset clears both the entries
 * and the flag.
 */
#include "corelib/options.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Sorted so that comparisons do not depend on the order in which getLines returns the keys.
std::vector<std::string> sorted_lines(const tulk::Options& o) {
  auto lines = o.getLines();
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Comment lines and empty lines are skipped without error. An empty key or value is accepted, and
// blanks around them are kept.
TEST(Options, PutLineSplitsAtTheFirstEquals) {
  const struct {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"a=b=c", {"a=b=c"}}, {"=x", {"=x"}}, {"#a=b", {}}, {"", {}}, {" k = v ", {" k = v "}}, {"k=", {"k="}},
  };
  for (const auto& c : cases) {
    tulk::Options o;
    o.putLine(c.line);
    EXPECT_EQ(o.getLines(), c.want) << c.line;
  }
}

TEST(Options, LaterValueReplacesEarlier) {
  tulk::Options o;
  o.putLine("x=1");
  o.putLine("y=3");
  o.putLine("x=2");
  EXPECT_EQ(sorted_lines(o), (std::vector<std::string>{"x=2", "y=3"}));
  EXPECT_FALSE(o.isChanged());
}

TEST(Options, LineWithoutEqualsThrows) {
  tulk::Options o;
  try {
    o.putLine("ab");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Wrong configuration line: ab");
  }
  // The refused line leaves nothing behind.
  EXPECT_TRUE(o.getLines().empty());
}

TEST(Options, ChangedFlagFollowsRemovals) {
  tulk::Options o;
  o.putLine("a=1");
  o.putLine("b=2");
  // Removing a key that is not there does not count as a change.
  o.removeKey("absent");
  EXPECT_FALSE(o.isChanged());
  o.removeKey("a");
  EXPECT_TRUE(o.isChanged());
  EXPECT_EQ(o.getLines(), std::vector<std::string>{"b=2"});
  o.reset();
  EXPECT_FALSE(o.isChanged());
  EXPECT_TRUE(o.getLines().empty());
}

}  // namespace
