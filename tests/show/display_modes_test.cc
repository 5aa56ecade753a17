// Draw buffers from loaded tables: how the path extractor cuts the graph
// into strips, the colour table's limit, and each mode's markers and
// link colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "show-fixture.hh"
#include "show/display-modes.hh"

namespace {

using namespace show_test;
using tulk::show::color_word;
using tulk::show::DrawBuffers;
using tulk::show::prepare_draw_buffers;
using Strip = std::vector<std::int64_t>;

// The size checks guard what the readers below rely on: ids runs parallel to points, and every
// strip start has its count. They are EXPECTs, so a mismatch is reported and the buffers are still
// returned. The mode goes in as plain text, so a case can pass a name that no mode has.
DrawBuffers prepared(const tulk::show::Session& s, const char* mode) {
  DrawBuffers b;
  prepare_draw_buffers(mode, s._data.nodes, b);
  EXPECT_EQ(b.points.size(), b.ids.size());
  EXPECT_EQ(b.vfirst.size(), b.vcount.size());
  return b;
}

// Turns the draw ranges back into lists of node ids by copying a stretch of ids for each range. A
// node where strips meet has an entry in each of them, so it shows up in several lists.
std::vector<Strip> strips(const DrawBuffers& b) {
  std::vector<Strip> out;
  for (std::size_t i = 0; i < b.vfirst.size(); ++i) {
    // A start in vfirst is four times the index into ids, while vcount is in plain entries: a
    // start of 8 with a count of 3 covers ids[2] to ids[4]. Dividing the count too, or leaving the
    // start undivided, would read the wrong nodes.
    const auto first = static_cast<std::ptrdiff_t>(b.vfirst[i] / 4);
    out.emplace_back(b.ids.begin() + first, b.ids.begin() + first + b.vcount[i]);
  }
  return out;
}

// Strips without their direction, in a fixed order.
std::set<Strip> undirected(const std::vector<Strip>& in) {
  // Which end the extractor starts from is no part of what is tested, so the smaller of the strip
  // and its reverse stands for both: {4, 3, 2, 1} is filed as {1, 2, 3, 4}. Being a set, it also
  // drops the order of the strips and merges equal ones.
  std::set<Strip> out;
  for (Strip s : in) {
    Strip r(s.rbegin(), s.rend());
    out.insert(std::min(s, r));
  }
  return out;
}

// SWC text of nodes 1 to n in a row along x, each hanging from the one before: chain(2) gives "1 3
// 1 0 0 1 -1" and "2 3 2 0 0 1 1". For the first node i - 1 is 0, which selects the parent -1. The
// lines in more come last, so they can refer to nodes of the chain.
std::string chain(int n, const std::string& more = "") {
  std::string t;
  for (int i = 1; i <= n; ++i) t += std::to_string(i) + " 3 " + std::to_string(i) + " 0 0 1 " + std::to_string(i - 1 ? i - 1 : -1) + "\n";
  return t + more;
}

struct path_case {
  const char* name;
  std::string swc;
  std::set<Strip> expect;
  // GoogleTest finds this by argument lookup and prints the case's name when a test fails, in
  // place of the bytes of the struct.
  friend void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }
};

class PathExtraction : public testing::TestWithParam<path_case> {};

TEST_P(PathExtraction, StripsBetweenBreakNodes) {
  Loaded fx;
  const auto b = prepared(*fx.load({GetParam().swc}), "reconstruction");
  EXPECT_EQ(undirected(strips(b)), GetParam().expect);
}

// A strip ends at a node that is a root or has other than two links. In the chain of five, node 3
// has two links and is cut only because of its root mark, so it ends one strip and begins the
// other. At the branch point node 2 appears in all three strips. A node without links gives no
// strip at all.
INSTANTIATE_TEST_SUITE_P(
    Graphs, PathExtraction,
    testing::Values(path_case{"chain", chain(4), {{1, 2, 3, 4}}},
                    path_case{"root_of_degree_two_cuts", chain(5, "#Tulk!3@root\n"), {{1, 2, 3}, {3, 4, 5}}},
                    path_case{"branch_point", chain(3, "4 3 2 1 0 1 2\n"), {{1, 2}, {2, 3}, {2, 4}}},
                    path_case{"lone_node", "7 3 0 0 0 1 -1\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The extra line links node 6 back to node 1, so each node has exactly two links and none is a
// root: there is no break node to start from, and the extractor has to choose where to cut.
TEST(PathExtraction, RingComesAsTwoStripsSharingAVertex) {
  Loaded fx;
  const auto b = prepared(*fx.load({chain(6, "#Tulk!6/1\n")}), "reconstruction");
  const auto s = strips(b);
  // Fatal, because the lines below index both strips.
  ASSERT_EQ(s.size(), 2u);
  // The closed path holds n + 1 entries; the strips share one of them.
  EXPECT_EQ(s[0].size() + s[1].size(), 8u);
  // The strips join at both ends, so following the first and then the second leads back to the
  // starting node.
  EXPECT_EQ(s[0].back(), s[1].front());
  EXPECT_EQ(s[0].front(), s[1].back());
  // Eight entries less the two repeated ends leave six different nodes, so none was missed or
  // visited twice.
  std::set<std::int64_t> seen(s[0].begin(), s[0].end());
  seen.insert(s[1].begin(), s[1].end());
  EXPECT_EQ(seen.size(), 6u);
}

// The extractor keeps its buckets between calls and they can affect the order of the strips, so
// the results are compared as sets. Here the ring 1 to 9 breaks at node 2, where node 10 hangs,
// and at the root 5. That gives 2-10, 2-3-4-5 and 5-6-7-8-9-1-2.
TEST(PathExtraction, RepeatedPreparationsGiveTheSame) {
  Loaded fx;
  const auto s = fx.load({chain(9, "#Tulk!9/1\n10 3 0 1 0 1 2\n#Tulk!5@root\n")});
  const auto first = undirected(strips(prepared(*s, "reconstruction")));
  EXPECT_EQ(first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(undirected(strips(prepared(*s, "reconstruction"))), first);
}

// Asking for a known colour gives its old index again. The ninth colour gets 0xffff each time and
// displaces nothing, so colour 0 is still found afterwards and the table stays at 8 times 3
// floats.
TEST(ColorTable, EightColoursThenNoEntry) {
  tulk::show::color_helper c;
  for (std::uint16_t i = 0; i < 8; ++i) EXPECT_EQ(c.get_idx(i, 0, 0), i);
  EXPECT_EQ(c.get_idx(3, 0, 0), 3);
  EXPECT_EQ(c.get_idx(9, 9, 9), 0xffff);
  EXPECT_EQ(c.get_idx(9, 9, 9), 0xffff);
  EXPECT_EQ(c.get_idx(0, 0, 0), 0);
  ASSERT_EQ(c.colors.size(), 24u);
  // Entry 21 is the first channel of the eighth colour, kept as a fraction of 255.
  EXPECT_FLOAT_EQ(c.colors[3 * 7], 7.0f / 255);
}

// The marker of one node (its colour word rebuilt from the table), or 0.
std::uint64_t marker_of(const DrawBuffers& b, std::int64_t id) {
  // Only the first nverts entries are markers. A linked node has further entries for its strips,
  // and searching those too would return a link's colour for a node that has no marker.
  for (std::size_t i = 0; i < b.nverts; ++i) {
    if (b.ids[i] != id) continue;
    const std::uint32_t misc = b.points[i].misc;
    // The low 16 bits of misc are the index of a colour and the high 16 bits the fourth value of
    // the colour word. Each colour takes three floats, so index 2 starts at colors[6].
    const std::size_t c = 3 * (misc & 0xffff);
    // Adding 0.5 rounds to the nearest whole number. Without it a channel of 128, divided by 255
    // and multiplied back, could land just under 128 and be cut to 127.
    auto channel = [&](std::size_t k) { return static_cast<std::uint64_t>(b.colors[c + k] * 255 + 0.5f); };
    return color_word(channel(0), channel(1), channel(2), misc >> 16);
  }
  return 0;
}

// The colour word of the segment ending at node `to` coming from `from`.
std::uint64_t segment_of(const DrawBuffers& b, std::int64_t from, std::int64_t to) {
  for (std::size_t i = 0; i < b.vfirst.size(); ++i) {
    const std::size_t f = b.vfirst[i] / 4, n = static_cast<std::size_t>(b.vcount[i]);
    // A strip of n entries has n - 1 segments, each lying between k - 1 and k, hence the start at
    // f + 1. Both orders of the two nodes are accepted because the strip may run either way.
    for (std::size_t k = f + 1; k < f + n; ++k)
      if ((b.ids[k] == to && b.ids[k - 1] == from) || (b.ids[k] == from && b.ids[k - 1] == to)) {
        // The segment's colour is read from its later entry in strip order, whichever of the two
        // nodes that is.
        const std::uint32_t misc = b.points[k].misc;
        const std::size_t c = 3 * (misc & 0xffff);
        auto channel = [&](std::size_t j) { return static_cast<std::uint64_t>(b.colors[c + j] * 255 + 0.5f); };
        return color_word(channel(0), channel(1), channel(2), misc >> 16);
      }
  }
  return 0;
}

// Each string in shown and reference is the text of one file. An empty reference list means the
// session is loaded without one.
struct mode_case {
  const char* name;
  const char* mode;
  std::vector<std::string> shown, reference;
  std::int64_t node;
  std::uint64_t marker;  // 0: none
  friend void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }
};

class ModeRules : public testing::TestWithParam<mode_case> {};

TEST_P(ModeRules, MarkerOfTheNode) {
  Loaded fx;
  const auto& c = GetParam();
  const auto b = prepared(*fx.load(c.shown, c.reference), c.mode);
  EXPECT_EQ(marker_of(b, c.node), c.marker);
}

const std::string kPair = "1 1 0 0 0 1 -1\n2 3 10 0 0 1 1\n";
const std::string kLone = "5 2 0 0 0 1 -1\n";

// An error note without a value, with an empty one or with "deferred" gives bright red; "fixed"
// gives the darker red. A tag that merely starts with "error" is passed over. In difference mode a
// node equal on both sides gets a grey marker only when it has no links, and a radius of 1 against
// 2 is enough for yellow. Mode names are matched with their case, so "Difference" draws no marker.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeRules,
    testing::Values(
        mode_case{"recon_error_open", "reconstruction", {kPair + "#Tulk!2@error\n"}, {}, 2, color_word(255, 0, 0, 4)},
        mode_case{"recon_error_empty", "reconstruction", {kPair + "#Tulk!2@error=\n"}, {}, 2, color_word(255, 0, 0, 4)},
        mode_case{"recon_error_deferred", "reconstruction", {kPair + "#Tulk!2@error=deferred\n"}, {}, 2,
                  color_word(255, 0, 0, 4)},
        mode_case{"recon_error_resolved", "reconstruction", {kPair + "#Tulk!2@error=fixed\n"}, {}, 2,
                  color_word(128, 0, 0, 3)},
        mode_case{"recon_errorish_passed_over", "reconstruction", {kPair + "#Tulk!2=00010000\n#Tulk!2@errors=1\n"}, {},
                  2, 0},
        mode_case{"recon_not_examined", "reconstruction", {kPair}, {}, 2, color_word(255, 255, 0, 2)},
        mode_case{"recon_examined", "reconstruction", {kPair + "#Tulk!2=00010000\n"}, {}, 2, 0},
        mode_case{"recon_reference_only_hidden", "reconstruction", {kPair}, {kPair + kLone}, 5, 0},
        mode_case{"result_root_type_7_blue", "result", {"3 7 0 0 0 1 -1\n#Tulk!3@root\n"}, {}, 3,
                  color_word(0, 0, 255, 5)},
        mode_case{"result_root_type_2", "result", {kPair + "#Tulk!1@root\n"}, {}, 1, color_word(255, 0, 0, 5)},
        mode_case{"result_not_a_root", "result", {kPair}, {}, 2, 0},
        mode_case{"diff_lone_equal_grey", "difference", {kLone}, {kLone}, 5, color_word(128, 128, 128, 2)},
        mode_case{"diff_linked_equal_none", "difference", {kPair}, {kPair}, 2, 0},
        mode_case{"diff_added", "difference", {kPair + kLone}, {kPair}, 5, color_word(0, 255, 0, 2)},
        mode_case{"diff_deleted", "difference", {kPair}, {kPair + kLone}, 5, color_word(255, 0, 0, 2)},
        mode_case{"diff_changed", "difference", {kPair}, {"1 1 0 0 0 1 -1\n2 3 10 0 0 2 1\n"}, 2,
                  color_word(255, 255, 0, 2)},
        mode_case{"capitalised_mode_unknown", "Difference", {kLone}, {kLone}, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModeRules, LinkColours) {
  Loaded fx;
  // 1-2 in both, 2-3 only shown, 2-4 only in the reference.
  const std::string both = "1 1 0 0 0 1 -1\n2 2 1 0 0 1 1\n";
  // One session serves both modes below, so the same table must give each its own colours without
  // being loaded again.
  const auto s = fx.load({both + "3 4 2 0 0 1 2\n#Tulk!1@root\n"}, {both + "4 3 0 2 0 1 2\n"});
  const auto diff = prepared(*s, "difference");
  EXPECT_EQ(segment_of(diff, 1, 2), color_word(128, 128, 128, 1));
  EXPECT_EQ(segment_of(diff, 2, 3), color_word(0, 255, 0, 2));
  EXPECT_EQ(segment_of(diff, 2, 4), color_word(255, 0, 0, 2));
  const auto result = prepared(*s, "result");
  // By the child's type: node 2 (type 2) below the root, node 3 (type 4).
  EXPECT_EQ(segment_of(result, 1, 2), color_word(0, 255, 0, 1));
  EXPECT_EQ(segment_of(result, 2, 3), color_word(128, 128, 0, 1));
  // The link 2-4 exists only in the reference, so result mode has no segment for it, while
  // difference mode draws it in red.
  EXPECT_EQ(segment_of(result, 2, 4), 0u);
}

// The extra line joins nodes 4 and 2 and closes the cycle 2-3-4. Its own link turns orange just
// like the parent links of the cycle, while 1-2 leads to the cycle without being part of it and
// stays grey. The root mark matters, since cycles are only looked for from a root.
TEST(ModeRules, LoopLinksOrangeInReconstruction) {
  Loaded fx;
  const auto s = fx.load({chain(4, "#Tulk!1@root\n#Tulk!4/2\n5 3 9 9 9 1 1\n")});
  const auto b = prepared(*s, "reconstruction");
  EXPECT_EQ(segment_of(b, 2, 3), color_word(255, 128, 0, 1));
  EXPECT_EQ(segment_of(b, 4, 2), color_word(255, 128, 0, 1));
  EXPECT_EQ(segment_of(b, 1, 2), color_word(128, 128, 128, 1));
}

}  // namespace
