// What the box at the end of a script shows of its text: all of a short
// one, the head of a long one with the count of bytes left out, never half
// a character, and bytes that are no UTF-8 replaced.
#include <gtest/gtest.h>

#include <string>

#include "show/window-dialogs.hh"

namespace {

using tulk::show::shown_part;

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line\n";
  return s;
}

TEST(ScriptBoxText, ShortKeptLongCut) {
  const struct {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"empty", "", ""},
      {"short", "done", "done"},
      {"40 lines", lines(40), lines(40)},
      {"41 lines", lines(41), lines(40) + "... (5 more bytes)"},
      {"one long line", std::string(4500, 'x'), std::string(4000, 'x') + "\n... (500 more bytes)"},
      // "é" is two bytes: the cut does not split it.
      {"cut at a character", std::string(3999, 'x') + "\xc3\xa9" + "yy",
       std::string(3999, 'x') + "\n... (4 more bytes)"},
      {"no UTF-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_part(c.text), c.shown) << c.name;
}

}  // namespace
