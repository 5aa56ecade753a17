/*
 * Compares the text that dumping a delta gives, and the statistics line at its head, with literal
 * strings. The helper dump() runs delta_traits on a delta and returns the text, so a table row
 * needs just the delta, a verbosity and the expected output. Further tests look at the counters of
 * del_patch_, a statistics line of wide numbers, output under a foreign locale and the debug line
 * of a raw stack. The comparisons are exact, so a changed space, digit or order of lines in the
 * output fails here.
 */
#include "corelib/delta-dump.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/model.hh"
#include "testutil/debug-lines.hh"
#include "testutil/locale-guard.hh"

namespace {

using namespace tulk;

// New nodes are numbered from first, so they print as +@100, +@101 and so on unless a row passes
// another start. The dump must return the very stream it was given, which lets calls be chained.
template <class K>
std::string dump(const delta<K>& d, unsigned verbose, node_id first = 100) {
  std::ostringstream os;
  std::ostream& r = delta_traits<K>::dump(d, os, verbose, first);
  EXPECT_EQ(&r, &os);
  return os.str();
}

// The last two constructor arguments print in reverse order: 1.0, 2 comes out as 2,1 after the
// semicolon.
const node_attr p(1.5, 2, 3, 1.0, 2);    // (1.5,2,3;2,1)
const node_attr q(-4, 0.25, 8, 0.5, 3);  // (-4,0.25,8;3,0.5)

// text is computed while the table is being built, so the dumps have run before the first
// comparison; what names the row in a failure.
struct golden {
  const char* what;
  std::string text;
  std::string expected;
};

TEST(DeltaDump, Golden) {
  // Numbers go to new nodes in list order, ends included. With the left end on node 12, the inner
  // entries get 100 and 101 and the new right end 102; with both ends new, the left end takes 100
  // and the right end 103. In add_patch_ with first 50, entries 2 and 3 are named by links and
  // print as places, so the fourth entry is 51, not 53.
  const std::vector<golden> cases = {
      {"chg_prop_, summary only", dump(delta<chg_prop_>{5, "state=end"}, 0),
       "stats: 0.00 0 0 0 0 0; 0 0 0 0; 1; 0; 0 0 0 0; 0 0\n"},
      {"chg_prop_", dump(delta<chg_prop_>{5, "state=end"}, 1),
       "stats: 0.00 0 0 0 0 0; 0 0 0 0; 1; 0; 0 0 0 0; 0 0\nnode: 5\nprop: state=end\n"},
      // 3 * 0.145 is just below 0.435.
      {"proofread_", dump(delta<proofread_>{{5, 3, 10}}, 1),
       "stats: 0.43 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 1 3\nnodes:\n  - @5\n  - @3\n  - @10\n"},
      {"add_edge_ from a node to a new end", dump(delta<add_edge_>{{12, 0}, {}, {{}, p, q, p}}, 1),
       "stats: 1.73 1 1 0 1 4; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
       "left: @12 (0,0,0;0,0)\nright: +@102 (1.5,2,3;2,1)\n"
       "nodes:\n  - +@100 (1.5,2,3;2,1)\n  - +@101 (-4,0.25,8;3,0.5)\n"},
      {"add_edge_ with both ends new", dump(delta<add_edge_>{{}, {}, {q, p, p, q}}, 1),
       "stats: 1.73 1 0 0 2 4; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
       "left: +@100 (-4,0.25,8;3,0.5)\nright: +@103 (-4,0.25,8;3,0.5)\n"
       "nodes:\n  - +@101 (1.5,2,3;2,1)\n  - +@102 (1.5,2,3;2,1)\n"},
      {"add_edge_ between places on links", dump(delta<add_edge_>{{9, 4}, {8, 0}, {p, {}}}, 1, 7),
       "stats: 0.87 1 1 1 0 2; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
       "left: @9-4 (1.5,2,3;2,1)\nright: @8 (0,0,0;0,0)\nnodes:\n"},
      {"add_prop_ on a node", dump(delta<add_prop_>{{5, 0}, {}, "root=1"}, 1),
       "stats: 2.82 0 0 0 0 0; 1 1 0 0; 0; 0; 0 0 0 0; 0 0\nlink: @5\nnode: (0,0,0;0,0)\nprop: root=1\n"},
      {"add_prop_ on a new node", dump(delta<add_prop_>{{}, q, "root"}, 1),
       "stats: 2.82 0 0 0 0 0; 1 0 0 1; 0; 0; 0 0 0 0; 0 0\nlink: +@100\nnode: (-4,0.25,8;3,0.5)\nprop: root\n"},
      {"add_prop_ on a place, summary only", dump(delta<add_prop_>{{9, 4}, q, "a"}, 0),
       "stats: 2.82 0 0 0 0 0; 1 0 1 0; 0; 0; 0 0 0 0; 0 0\n"},
      {"add_patch_",
       dump(delta<add_patch_>{{{2, {9, 4}}, {3, {7, 0}}}, {{1, "a=1"}, {~0u, "log"}}, {{p, 0}, {q, 1}, {{}, 2}, {p, 3}}}, 1,
            50),
       "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 1; 0 0 0 0; 0 0\n"
       "links:\n  - 2/@9-4\n  - 3/@7\n"
       "props:\n  - +1/a=1\n  - +4294967295/log\n"
       "nodes:\n  - +@50 (1.5,2,3;2,1)/0\n  - @9-4 (-4,0.25,8;3,0.5)/1\n  - @7 (0,0,0;0,0)/2\n"
       "  - +@51 (1.5,2,3;2,1)/3\n"},
      {"del_patch_", dump(delta<del_patch_>{{{4, "a"}, {4, "b"}}, {1, 2, 3}}, 1),
       "stats: 1.39 0 0 0 0 0; 0 0 0 0; 0; 0; 1 2 0 2; 0 0\n"
       "props:\n  - -4/a\n  - -4/b\nnodes:\n  - -@1\n  - -@2\n  - -@3\n"},
      {"reset_proofread_0_", dump(delta<reset_proofread_0_>{{5, 3}, {{4, "a"}}}, 1),
       "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\nnodes:\n  - @5\n  - @3\nprops:\n  - -4/a\n"},
      {"reset_proofread_ shows the packed words", dump(delta<reset_proofread_>{{34, 5}, {{4, "a"}, {6, "b=2"}}}, 1),
       "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\nnodes:\n  - @34\n  - @5\nprops:\n  - -4/a\n  - -6/b=2\n"},
      {"empty add_edge_ does not fail", dump(delta<add_edge_>{}, 1),
       "stats: 0.00 1 0 0 2 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\nleft: +@100\nright: +@101\nnodes:\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

// Removed ends a and links b of del_patch_ chains; a doubled id at an end
// removes that end node.
TEST(DeltaDump, DelPatchCounters) {
  struct row {
    std::vector<node_id> nodes;
    unsigned a, b;
  };
  // Equal neighbours count towards a and different neighbours towards b: 1,1,2,2 has two equal
  // pairs and one different pair, giving 2 and 1. A single id has no pair but still counts as one
  // end.
  const std::vector<row> rows = {
      {{}, 0, 0},           {{7}, 1, 0},          {{7, 8}, 0, 1},       {{7, 7}, 1, 0},
      {{1, 2, 3}, 0, 2},    {{1, 1, 2, 3}, 1, 2}, {{1, 2, 3, 3}, 1, 2}, {{1, 1, 2, 2}, 2, 1},
      {{1, 1, 1}, 2, 0},    {{1, 2, 3, 4, 5}, 0, 4},
  };
  for (const auto& r : rows) {
    // One property is always present, so counters 11 and 12 stay at 1 even when the node list is
    // empty.
    const delta_summary s = summarize(delta<del_patch_>{{{3, "x"}}, r.nodes});
    SCOPED_TRACE(::testing::PrintToString(r.nodes));
    EXPECT_EQ(s.counters[11], 1u);
    EXPECT_EQ(s.counters[12], 1u);
    EXPECT_EQ(s.counters[13], r.a);
    EXPECT_EQ(s.counters[14], r.b);
    // Just the removed links score: b = 2 gives 1.392, the 1.39 of the del_patch_ row in Golden.
    EXPECT_DOUBLE_EQ(s.score, 0.696 * r.b);
  }
}

TEST(DeltaDump, SummaryLine) {
  delta_summary s;
  // Distinct values make a swapped or dropped column visible. The 17 counters print in groups of
  // 5, 4, 1, 1, 4 and 2.
  for (unsigned i = 0; i < 17; ++i) s.counters[i] = i * 1000;
  s.score = 123456.5;
  EXPECT_EQ(summary_line(s),
            "stats: 123456.50 0 1000 2000 3000 4000; 5000 6000 7000 8000; 9000; 10000; 11000 12000 13000 14000; "
            "15000 16000");
  // The largest 32-bit value must print unsigned and in full, ten digits per counter. The whole
  // line is then about 200 characters, which fits the 256 of expected.
  s.counters.fill(4294967295u);
  s.score = 0;
  char expected[256];
  std::snprintf(expected, sizeof expected, "stats: %.2lf %u %u %u %u %u; %u %u %u %u; %u; %u; %u %u %u %u; %u %u",
                0.0, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u);
  EXPECT_EQ(summary_line(s), expected);
}

// Numbers keep '.' and no grouping under a locale with a decimal comma,
// both in the stream and in the global locale.
TEST(DeltaDump, LocaleIndependent) {
  tulk_test::german_locale de;
  if (!de.ok()) GTEST_SKIP() << "locale " << tulk_test::german_locale::name << " is not installed";

  std::ostringstream os;
  os.imbue(de.locale());
  // The ids and 1234.5 have enough digits for a locale to group them, and the fractions would show
  // a decimal comma.
  delta_traits<add_edge_>::dump(delta<add_edge_>{{123456, 0}, {}, {{}, p, q, node_attr(1234.5, 0, 0, 2.5, 1)}}, os, 1,
                                 1000000);
  EXPECT_EQ(os.str(),
            "stats: 1.73 1 1 0 1 4; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
            "left: @123456 (0,0,0;0,0)\nright: +@1000002 (1234.5,0,0;1,2.5)\n"
            "nodes:\n  - +@1000000 (1.5,2,3;2,1)\n  - +@1000001 (-4,0.25,8;3,0.5)\n");
}

TEST(DumpStack, HexBytesInMemoryOrder) {
  unsigned char bytes[2 * sizeof(void*)];
  // Multiples of 17 give 00, 11, 22 and so on, so two exchanged bytes change the text.
  for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 17);
  void* words[2];
  // Copying bytes fixes their order in memory whatever the machine's byte order; printing the
  // words as integers would reverse them on a little-endian one.
  std::memcpy(words, bytes, sizeof bytes);
  const auto lines = tulk_test::capture_debug([&] { dump_stack_(words, 2); });
  ASSERT_EQ(lines.size(), 1u);
  std::string expected = "ser stack:";
  for (unsigned i = 0; i < sizeof bytes; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i % 4 == 0) expected += ' ';
    expected += hex;
  }
  EXPECT_EQ(lines[0], expected);
  // A literal check beside the computed one: 11 characters of label and space, 8 digits, then the
  // space before the next group.
  EXPECT_EQ(lines[0].substr(0, 20), "ser stack: 00112233 ");
}

}  // namespace
