/*
 * Checks how split_command breaks a command line into words: blanks separate, double quotes group
 * and vanish, an empty quoted pair still yields a word, and tabs and single quotes pass through as
 * ordinary characters.
 */
#include "map/xform.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Xform, CommandWords) {
  struct row {
    const char* command;
    std::vector<std::string> words;
  };
  const std::vector<row> rows = {
      {"cat", {"cat"}},
      {"  awk   -f  x.awk ", {"awk", "-f", "x.awk"}},
      {"awk \"{print $1+10, $2, $3}\"", {"awk", "{print $1+10, $2, $3}"}},
      {"a\"b c\"d e", {"ab cd", "e"}},
      {"x \"\" y", {"x", "", "y"}},
      {"tab\tstays", {"tab\tstays"}},
      {"'single quotes' split", {"'single", "quotes'", "split"}},
      {"", {}},
      {"   ", {}},
  };
  for (const row& r : rows) EXPECT_EQ(tulk::map::split_command(r.command), r.words) << r.command;
}

}  // namespace
