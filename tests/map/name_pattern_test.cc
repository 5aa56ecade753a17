/*
 * Runs expand_output_pattern over a table of input paths and patterns and compares the outcome as
 * plain text. The helper turns a thrown reported_error into a string with a prefix, so one table
 * holds expansions and refusals alike, down to the exact message.
 */
#include "map/name-pattern.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/print.hh"

namespace {

using tulk::map::expand_output_pattern;

std::string expand(const std::string& pattern, const std::string& input) {
  try {
    return expand_output_pattern(pattern, input);
  } catch (const tulk::reported_error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(OutputPattern, Table) {
  struct row {
    const char* input;
    const char* pattern;
    const char* expected;
  };
  // A lower-case letter refuses an empty part, while its upper-case twin lets the part vanish: for
  // a.swc, `%p/%n` is an error and `%P%n` gives a.swc. A pattern that comes out empty as a whole,
  // such as `%P` alone, is refused as invalid.
  const std::vector<row> rows = {
      {"data/a.swc.gz", "out/%s.swc", "out/a.swc.swc"},
      {"data/a.swc.gz", "%p/%S-x%E", "data/a.swc-x.gz"},
      {"data/a.swc.gz", "%n|%N|%p|%P|%s|%S|%e|%E", "a.swc.gz|a.swc.gz|data|data|a.swc|a.swc|.gz|.gz"},
      {"/a.swc", "%p%n", "/a.swc"},
      {"a/b/c.swc", "%p", "a/b"},
      {"a.swc", "%p/%n", "error: empty for `%p'"},
      {"a.swc", "%P%n", "a.swc"},
      {"a.swc", "%P", "error: invalid <pattern>: `%P'"},
      {".bashrc", "%s%E", ".bashrc"},
      {".bashrc", "%s%e", "error: empty for `%e'"},
      {"x/..", "%s%E", ".."},
      {"x/.", "%e", "error: empty for `%e'"},
      {"a..b", "%s|%e", "a.|.b"},
      {"dir/", "%n", "error: empty for `%n'"},
      {"dir/", "%N%S", "error: invalid <pattern>: `%N%S'"},
      {"a.swc", "100%%-%n", "100%-a.swc"},
      {"a.swc", "%%", "%"},
      {"a.swc", "plain.swc", "plain.swc"},
      {"a.swc", "%x", "error: invalid <pattern>: `%x'"},
      {"a.swc", "%n%", "error: invalid <pattern>: `%n%'"},
      {"a.swc", "%n%Q", "error: invalid <pattern>: `%n%Q'"},
      // Left to right: the first fault found is the one reported.
      {"a.swc", "%p%x", "error: empty for `%p'"},
      {"a.swc", "%x%p", "error: invalid <pattern>: `%x%p'"},
  };
  for (const row& r : rows) EXPECT_EQ(expand(r.pattern, r.input), r.expected) << r.input << " " << r.pattern;
}

}  // namespace
