/*
 * Checks the text formatting helpers by calling them here, and the debug and error lines by
 * running a probe program and reading its stderr. The helpers turn mixed arguments into one
 * string, which is compared with a literal. A child's stderr is split into lines, and
 * parse_debug_line takes each debug line apart, so that colour, time and text are compared on
 * their own. A line that does not parse counts as an error line in the last test, where a torn
 * line would show up.
 */
#include "corelib/print.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "corelib/helpers/probe.hh"

namespace {

using tulk::_printToString;

TEST(PrintFormat, PartsAreWrittenWithoutSeparators) {
  // A const char* and a char* are separate argument types. Both must print the text they point to,
  // while the int pointer in the next test prints as an address.
  const char* cstr = "c";
  char buf[] = "m";
  const struct {
    std::string got, want;
  } cases[] = {
      {_printToString("a", std::string("b"), cstr, static_cast<char*>(buf), std::string_view("v")), "abcmv"},
      {_printToString('x', ' ', 'y'), "x y"},
      {_printToString(true, false), "10"},
      {_printToString(-12, 0u, static_cast<int64_t>(-9000000000), UINT64_MAX), "-120-900000000018446744073709551615"},
      {_printToString(static_cast<uint8_t>(7), static_cast<int8_t>(-3)), "7-3"},
      {_printToString(1.5, " ", 0.1f, " ", 1234567.0, " ", 1e-7, " ", 1e20), "1.5 0.1 1.23457e+06 1e-07 1e+20"},
      {_printToString(std::filesystem::path("a\"b\\c")), "\"a\\\"b\\\\c\""},
      {_printToString(nullptr), "nullptr"},
      {_printToString(1, "bindir: ", "/x"), "1bindir: /x"},
      {_printToString(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PrintFormat, ObjectPointerPrintsItsAddressInHex) {
  int x = 0;
  std::ostringstream want;
  // The address differs between runs, so the expected text comes from the standard stream's own
  // output for a const void*.
  want << static_cast<const void*>(&x);
  EXPECT_EQ(_printToString(&x), want.str());
  EXPECT_EQ(_printToString(&x).substr(0, 2), "0x");
}

TEST(PrintFormat, StreamStateDoesNotLeakBetweenCalls) {
  // Each call formats into a fresh stream with default flags.
  EXPECT_EQ(_printToString(255, " ", 3.14159265), "255 3.14159");
  EXPECT_EQ(_printToString(10), "10");
}

TEST(Report, ThrowsRuntimeErrorWithTheText) {
  try {
    tulk::report("Failed to open: ", std::filesystem::path("/x"), " code ", 3);
    // Without this line a report that returned normally would pass the test, since the checks sit
    // in the handler.
    FAIL() << "report returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open: \"/x\" code 3");
  }
}

TEST(StrGlue, PartsAloneOrWithSeparator) {
  // A std::string_view as first argument is the separator, while a const char* there is a part.
  // The expected text for this separator is two literals, because a hex escape takes in the hex
  // digits after it and \x01443 would be read as one character. Cases without str() also check the
  // conversion to std::string.
  const std::string_view sep1("\x01", 1);
  const struct {
    std::string got, want;
  } cases[] = {
      {tulk::str_glue("x=", 5, '!').str(), "x=5!"},
      {tulk::str_glue("file", 12, ".swc"), "file12.swc"},
      {tulk::str_glue(std::string_view(", "), "a", 2, 'c').str(), "a, 2, c"},
      {tulk::str_glue(std::string_view(", "), "only").str(), "only"},
      {tulk::str_glue(std::string_view(", ")).str(), ""},
      {tulk::str_glue(sep1, "host", 443, "user"), std::string("host\x01" "443\x01user")},
      {tulk::str_glue(std::string_view{}, "a", "b"), "ab"},
      {tulk::str_glue().str(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StrGlue, DoAnyContinuesTheRun) {
  tulk::str_glue g(std::string_view("/"));
  // The separator goes between parts across calls: g starts without a part, so "a" gets no leading
  // slash, while h below already holds 1 and its next part gets a dash.
  g.do_any("a").do_any("b", 3);
  EXPECT_EQ(g.str(), "a/b/3");
  tulk::str_glue h(std::string_view("-"), 1);
  h.do_any(2, 3);
  EXPECT_EQ(h.str(), "1-2-3");
}

TEST(CliErrors, MessagesAsBuilt) {
  const tulk::reported_error r("missing argument");
  // Reading through the base class shows that what() is overridden, as a handler for
  // std::exception would see it.
  const std::exception& base = r;
  EXPECT_STREQ(base.what(), "missing argument");
  const tulk::CliErrorMsg m("chdir(`", "/srv/x", "'): ", "No such file or directory");
  EXPECT_EQ(m.message(), "chdir(`/srv/x'): No such file or directory");
}

// The six characters are "[", ESC, "[", "3", a digit from 1 to 6 and "m". The size test comes
// first, so the indexes after it are in range.
bool is_colour_prefix(const std::string& p) {
  return p.size() == 6 && p.compare(0, 4, "[\x1b[3") == 0 && p[4] >= '1' && p[4] <= '6' && p[5] == 'm';
}

TEST(ThreadColor, StablePerThreadAndClosingText) {
  EXPECT_EQ(tulk::_restore_color(), "\x1b[0m]: ");
  EXPECT_EQ(tulk::_restore_color().size(), 7u);
  const std::string mine(tulk::_get_thread_color());
  EXPECT_EQ(std::string(tulk::_get_thread_color()), mine);
  std::string other;
  // The text is copied into a std::string inside the thread, and join() makes it ready to read
  // here.
  std::thread([&] { other = tulk::_get_thread_color(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_TRUE(is_colour_prefix(mine)) << mine;
  EXPECT_TRUE(is_colour_prefix(other)) << other;
}

// One debug line split into colour digit, seconds, microseconds and text;
// false when it does not have the shape "[" ESC "[3Xm" S "." UUUUUU ESC "[0m]: " text.
struct DebugLine {
  char colour;
  std::string seconds, micros, text;
};
// Positions count from the dot. With time 0.000000 the dot is at 7, the closing text starts at 14
// and the debug text at 21. On false, d may be partly filled.
bool parse_debug_line(const std::string& line, DebugLine& d) {
  if (line.size() < 6 || !is_colour_prefix(line.substr(0, 6))) return false;
  d.colour = line[4];
  const auto dot = line.find('.', 6);
  if (dot == std::string::npos || dot == 6) return false;
  d.seconds = line.substr(6, dot - 6);
  d.micros = line.substr(dot + 1, 6);
  const std::string close = "\x1b[0m]: ";
  if (line.compare(dot + 7, close.size(), close) != 0) return false;
  d.text = line.substr(dot + 7 + close.size());
  const auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(d.seconds) && d.micros.size() == 6 && digits(d.micros);
}

// Debug lines need a fresh process: the switch is read once.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DebugLines, NothingWithoutTulkDebug) {
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"print"}, {{"TULK_DEBUG", std::nullopt}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(DebugLines, PrefixColourAndTimeSincePreviousLine) {
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(std::string("TULK_DEBUG='") + value + "'");
    const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"print"}, {{"TULK_DEBUG", value}});
    ASSERT_EQ(r.status, 0);
    const auto lines = lines_of(r.err);
    // Threads take colours in the order they first write. The main thread has 1 and the next five
    // take 2 to 6; the sixth stays at 6 instead of going back to 1. The last line shows that the
    // main thread keeps its colour.
    const struct {
      char colour;
      const char* text;
    } want[] = {
        {'1', "first"},    {'1', "second 2"}, {'2', "thread 1"}, {'3', "thread 2"},   {'4', "thread 3"},
        {'5', "thread 4"}, {'6', "thread 5"}, {'6', "thread 6"}, {'1', "main again"},
    };
    // The loop indexes want by line number, so a different count has to stop the test here.
    ASSERT_EQ(lines.size(), std::size(want)) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      DebugLine d;
      ASSERT_TRUE(parse_debug_line(lines[i], d)) << lines[i];
      EXPECT_EQ(d.colour, want[i].colour) << lines[i];
      EXPECT_EQ(d.text, want[i].text);
      if (i == 0) {
        EXPECT_EQ(d.seconds + "." + d.micros, "0.000000");
      }
      if (i == 1) {
        // Only a lower bound is checked, since a sleep may last longer than asked.
        EXPECT_GE(std::stod(d.seconds + "." + d.micros), 0.05);  // the probe sleeps 50 ms between them
      }
    }
  }
}

// An error line is written whole, with or without debug lines, even while
// another thread writes debug lines.
TEST(ErrorLines, WholeBesideAnotherThreadsDebugLines) {
  // Forty parts make 270 characters with a trailing space, long enough for a line written in
  // pieces to be caught broken.
  std::string parts;
  for (int k = 0; k < 40; ++k) parts += "part" + std::to_string(k) + ' ';
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "TULK_DEBUG set" : "TULK_DEBUG unset");
    const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"error-lines"},
                                        {{"TULK_DEBUG", debug ? std::optional<std::string>("1") : std::nullopt}});
    ASSERT_EQ(r.status, 0);
    int errors = 0, debugs = 0;
    for (const auto& line : lines_of(r.err)) {
      DebugLine d;
      if (parse_debug_line(line, d)) {
        EXPECT_EQ(d.text.rfind("debug ", 0), 0u) << line;
        ++debugs;
        continue;
      }
      // The running count is also the number expected in the line, so error lines must arrive in
      // order from 0 with none lost or doubled.
      EXPECT_EQ(line, "error " + std::to_string(errors) + ": " + parts);
      ++errors;
    }
    EXPECT_EQ(errors, 2000);
    EXPECT_EQ(debugs, debug ? 2000 : 0);
  }
}

}  // namespace
