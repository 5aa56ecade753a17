/*
 * Exercises cannolize, which edits a delta in place and returns 1 if it had to normalise it, 0 if
 * it was normal already and -1 if it is refused. Tables of norm_case rows run through check(),
 * which works on a copy and compares it with the expected delta. Separate tests follow the mark
 * that add_edge_ writes into the lowest coordinate bits of its inner entries, and the debug line
 * that goes with a refused add_patch_. The last two tests take the order of property keys and the
 * normal form of links on their own.
 */
#include "corelib/delta-norm.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corelib/model.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace tulk;

// Top bits of misc that a normal entry may not carry. The rows expect them to be cleared, while
// bits up to 0x1ffff survive.
constexpr misc_attr high_bits = 0xF0000000;

// Takes the stored integer coordinates directly, so tests can set and read bit 0 without rounding.
node_attr at(std::int32_t x, std::int32_t y, std::int32_t z, misc_attr m) { return node_attr({x, y, z}, m); }

// One normalisation: the delta before, the result, and the delta after
// (the same as before when the result is 0; unchecked for -1).
template <class K>
struct norm_case {
  const char* what;
  delta<K> in;
  int result;
  delta<K> out;
};

// The copy is needed because cannolize changes its argument and c.in is compared afterwards. After
// -1 the delta is not looked at, since it may have been partly fixed before the refusal.
template <class K>
void check(const std::vector<norm_case<K>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delta<K> d = c.in;
    EXPECT_EQ(delta_traits<K>::cannolize(d), c.result);
    if (c.result == 1) {
      EXPECT_EQ(d, c.out);
    } else if (c.result == 0) {
      EXPECT_EQ(d, c.in);
    }
  }
}

// The first entry belongs to the left end and the last to the right, so fewer than two is refused.
// An end that names an existing node needs an empty entry; a new end or a place on a link keeps
// its coordinates. These rows have no inner entries, so the mark plays no part.
TEST(Cannolize, AddEdgeEnds) {
  const node_attr p = at(100, 200, 300, 0x3821);
  const node_attr flagged = at(100, 200, 300, 0x3821 | high_bits);
  // Fixes build on each other in one call: (0,5) is reordered to (5,0), which names node 5, so the
  // first p has to be emptied as well.
  check<add_edge_>({
      {"one entry", {{}, {}, {p}}, -1, {}},
      {"no entries", {{}, {}, {}}, -1, {}},
      {"already normal", {{7, 0}, {9, 4}, {{}, at(5, 6, 7, 0x1ffff)}}, 0, {}},
      {"left place swapped", {{3, 7}, {}, {p, p}}, 1, {{7, 3}, {}, {p, p}}},
      {"left to itself", {{5, 5}, {}, {{}, p}}, 1, {{5, 0}, {}, {{}, p}}},
      {"left (0,5) names node 5", {{0, 5}, {}, {p, p}}, 1, {{5, 0}, {}, {{}, p}}},
      {"left names a node, entry not empty", {{12, 0}, {}, {p, p}}, 1, {{12, 0}, {}, {{}, p}}},
      {"left new, entry keeps coordinates", {{}, {}, {flagged, p}}, 1, {{}, {}, {p, p}}},
      {"left place, entry masked", {{9, 4}, {}, {flagged, p}}, 1, {{9, 4}, {}, {p, p}}},
      {"right swapped", {{}, {2, 8}, {p, p}}, 1, {{}, {8, 2}, {p, p}}},
      {"right names a node, entry not empty", {{}, {8, 0}, {p, at(0, 0, 0, 1)}}, 1, {{}, {8, 0}, {p, {}}}},
      {"right new, entry masked", {{}, {}, {p, flagged}}, 1, {{}, {}, {p, p}}},
      {"examined flag is allowed", {{}, {}, {p, at(1, 2, 3, 0x10000)}}, 0, {}},
  });
}

TEST(Cannolize, AddEdgeInnerEntriesAreMaskedNotEmptied) {
  // Both ends are normal already, so the result 1 comes from the top bits of the first inner entry
  // alone.
  delta<add_edge_> d{{4, 0}, {6, 0}, {{}, at(2048, 4096, 0, 0xF0012345), at(2048, 4096, 0, 0x1ffff), {}}};
  EXPECT_EQ(delta_traits<add_edge_>::cannolize(d), 1);
  EXPECT_EQ(d.nodes[1].misc, 0x00012345u);
  EXPECT_EQ(d.nodes[2].misc, 0x1ffffu);
  // The coordinates keep all but bit 0.
  for (int i : {1, 2})
    for (int c = 0; c < 3; ++c) EXPECT_EQ(d.nodes[i].ipos[c] & ~1, (std::array{2048, 4096, 0})[c]);

  // Writing the mark does not count as a change: bit 0 of z goes from 0 to 1 here, yet the result
  // is 0.
  delta<add_edge_> fine{{4, 0}, {6, 0}, {{}, at(2048, 4096, 0, 0x1ffff), {}}};
  EXPECT_EQ(delta_traits<add_edge_>::cannolize(fine), 0);
}

// Bit 0 of x, y and z of inner entry k, as the mark text 'T' 'u' 'l' 'k'
// 'M' 'a' 'r' 'k' gives them: x is 0 on the first entry of each byte, y and
// z are the byte's bit pairs, most significant first.
TEST(Cannolize, AddEdgeMark) {
  // Eight bytes take four entries each, 32 in all; the four extra ones show the text starting
  // over.
  const std::size_t inner = 36;
  // Even coordinates have bit 0 clear, so a set bit afterwards comes from the mark. The negative y
  // checks that the sign does not matter.
  delta<add_edge_> d{{}, {}, std::vector<node_attr>(inner + 2, at(1024, -2048, 4096, 0x21))};
  EXPECT_EQ(delta_traits<add_edge_>::cannolize(d), 0);

  // 'T' 0x54 = 01 01 01 00, 'u' 0x75 = 01 11 01 01, 'l' 0x6c = 01 10 11 00.
  const std::vector<std::array<int, 3>> expected = {
      {0, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 0},  // T
      {0, 0, 1}, {1, 1, 1}, {1, 0, 1}, {1, 0, 1},  // u
      {0, 0, 1}, {1, 1, 0}, {1, 1, 1}, {1, 0, 0},  // l
  };
  for (std::size_t k = 0; k < inner; ++k) {
    SCOPED_TRACE(k);
    const node_attr& a = d.nodes[k + 1];
    EXPECT_EQ(a.misc, 0x21u);
    if (k < expected.size()) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(a.ipos[c] & 1, expected[k][c]) << "coordinate " << c;
    }
    // The eight bytes repeat.
    if (k >= 32) {
      // Entry k = 32 is nodes[33] and must equal nodes[1], the first of the round before.
      EXPECT_EQ(a, d.nodes[k - 32 + 1]);
    }
    // The mark moves a point by at most one step.
    EXPECT_EQ(a.ipos[0] & ~1, 1024);
    // In two's complement -2047 & ~1 is -2048, so clearing bit 0 restores a negative coordinate
    // too.
    EXPECT_EQ(a.ipos[1] & ~1, -2048);
    EXPECT_EQ(a.ipos[2] & ~1, 4096);
  }
  // The ends are left out of the mark.
  EXPECT_EQ(d.nodes.front(), at(1024, -2048, 4096, 0x21));
  EXPECT_EQ(d.nodes.back(), at(1024, -2048, 4096, 0x21));

  // A second call sets the same bits again, so a delta may be normalised repeatedly without
  // drifting.
  const delta<add_edge_> once = d;
  EXPECT_EQ(delta_traits<add_edge_>::cannolize(d), 0);
  EXPECT_EQ(d, once);

  // With two entries there is nothing between the ends, so even odd coordinates stay as they are.
  delta<add_edge_> two{{}, {}, {at(1025, 1025, 1025, 0), at(1025, 1025, 1025, 0)}};
  EXPECT_EQ(delta_traits<add_edge_>::cannolize(two), 0);
  EXPECT_EQ(two.nodes[0].ipos[0], 1025);
}

TEST(Cannolize, AddEdgeMarkKeepsInfinityAndNanCodes) {
  constexpr std::int32_t pinf = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t nan = std::numeric_limits<std::int32_t>::min();
  // This equals -max, so the two infinities are negatives of each other and the remaining lowest
  // value is left for NaN.
  constexpr std::int32_t ninf = nan + 1;
  // Entry 2 (k = 1) wants x bit 1, which would turn 0x7ffffffe into +inf.
  delta<add_edge_> d{{}, {}, {{}, at(pinf, nan, ninf, 0), at(pinf - 1, nan, ninf, 0), {}}};
  EXPECT_EQ(delta_traits<add_edge_>::cannolize(d), 0);
  // The first inner entry wants x bit 0, which would turn +inf into the plain number 0x7ffffffe;
  // special codes must be skipped in that direction too.
  EXPECT_EQ(d.nodes[1].ipos, (std::array{pinf, nan, ninf}));
  EXPECT_EQ(d.nodes[2].ipos, (std::array{pinf - 1, nan, ninf}));
}

TEST(Cannolize, AddProp) {
  const node_attr p = at(1, 2, 3, 0x12345);
  // A refusal outranks a fix: (3,7) with empty text needs a swap, but the answer is -1, not 1. The
  // text must have at least one character before any '='.
  check<add_prop_>({
      {"normal, new node", {{}, p, "a=1"}, 0, {}},
      {"normal, on a node", {{5, 0}, {}, "a"}, 0, {}},
      {"link swapped, node masked", {{3, 7}, at(1, 2, 3, 0x12345 | high_bits), "a=1"}, 1, {{7, 3}, p, "a=1"}},
      {"link to itself", {{5, 5}, {}, "a"}, 1, {{5, 0}, {}, "a"}},
      {"on a node, node emptied", {{5, 0}, p, "a"}, 1, {{5, 0}, {}, "a"}},
      {"new node masked", {{}, at(1, 2, 3, high_bits), "a"}, 1, {{}, at(1, 2, 3, 0), "a"}},
      {"empty text", {{5, 0}, {}, ""}, -1, {}},
      {"text starts with =", {{5, 0}, {}, "=1"}, -1, {}},
      {"fixed but invalid", {{3, 7}, {}, ""}, -1, {}},
  });
}

TEST(Cannolize, ChgProp) {
  // There is nothing to normalise in these rows, just a nonzero node and a nonempty key to
  // require. A key without '=' is accepted.
  check<chg_prop_>({
      {"valid", {5, "state=end"}, 0, {}},
      {"key alone", {5, "state"}, 0, {}},
      {"node 0", {0, "state=end"}, -1, {}},
      {"empty text", {5, ""}, -1, {}},
      {"text starts with =", {5, "=end"}, -1, {}},
  });
}

TEST(Cannolize, AddPatchNormalises) {
  const node_attr p = at(1, 2, 3, 0x21);
  const node_attr flagged = at(1, 2, 3, 0x21 | high_bits);
  // Positions count from 1: link {2, ...} describes the second node entry, and the number in an
  // entry is its parent, 0 or an earlier position. Link (0,6) becomes (6,0) and names a node, so
  // entry 2 is emptied but keeps parent 1. Log lines, with id ~0u, may repeat.
  check<add_patch_>({
      {"normal", {{{1, {5, 0}}, {2, {9, 4}}}, {{1, "a"}, {1, "b"}, {3, "a"}, {~0u, "log"}}, {{{}, 0}, {p, 1}, {p, 2}}},
       0, {}},
      {"only logs", {{}, {{~0u, "x"}, {~0u, "x"}}, {}}, 0, {}},
      {"link swapped, entry masked", {{{1, {4, 9}}}, {}, {{flagged, 0}}}, 1, {{{1, {9, 4}}}, {}, {{p, 0}}}},
      {"link names a node, entry emptied", {{{2, {0, 6}}}, {}, {{p, 0}, {p, 1}}}, 1,
       {{{2, {6, 0}}}, {}, {{p, 0}, {{}, 1}}}},
      {"entry without link masked", {{}, {}, {{flagged, 0}, {flagged, 1}}}, 1, {{}, {}, {{p, 0}, {p, 1}}}},
  });
}

TEST(Cannolize, AddPatchRefusals) {
  const node_attr p = at(1, 2, 3, 0x21);
  struct refusal {
    delta<add_patch_> d;
    const char* line;
  };
  // The text pins which check speaks first. A link with neither nodes nor properties is an "empty
  // patch", but with a log line beside it the patch has content and the complaint is "unused
  // links". The keys "a" and "a=2" collide because the value is not part of the key.
  const std::vector<refusal> cases = {
      {{}, "empty patch"},
      {{{}, {}, {{p, 1}}}, "undefined parent"},
      {{{}, {}, {{p, 0}, {p, 3}}}, "undefined parent"},
      {{{{0, {5, 0}}}, {}, {{p, 0}}}, "unordered links"},
      {{{{1, {5, 0}}, {1, {6, 0}}}, {}, {{{}, 0}, {p, 0}}}, "unordered links"},
      {{{{1, {}}}, {}, {{p, 0}}}, "invalid link"},
      {{{{3, {5, 0}}}, {}, {{p, 0}, {p, 1}}}, "unused links"},
      {{{{1, {5, 0}}}, {{~0u, "x"}}, {}}, "unused links"},
      {{{{1, {5, 0}}}, {}, {}}, "empty patch"},
      {{{}, {{1, "b=1"}, {1, "a=2"}}, {{p, 0}}}, "unordered props"},
      {{{}, {{1, "a"}, {1, "a=2"}}, {{p, 0}}}, "unordered props"},
      {{{}, {{2, "a"}, {1, "b"}}, {{p, 0}, {p, 0}}}, "unordered props"},
      {{{}, {{~0u, "x"}, {1, "a"}}, {{p, 0}}}, "invalid placeholder id"},
      {{{}, {{~0u, "x"}, {~0u, ""}}, {{p, 0}}}, "invalid log"},
      {{{}, {{0, "a"}}, {{p, 0}}}, "invalid id"},
      {{{}, {{3, "a"}}, {{p, 0}, {p, 1}}}, "invalid id"},
      {{{}, {{1, "=a"}}, {{p, 0}}}, "invalid key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    delta<add_patch_> d = c.d;
    int r = 0;
    const auto lines = tulk_test::capture_debug([&] { r = delta_traits<add_patch_>::cannolize(d); });
    EXPECT_EQ(r, -1);
    // Comparing the whole list also demands that one refusal writes exactly one line.
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

// del_patch_ and both resets check their property lists the same way.
template <class K>
void check_removed_props() {
  using props = decltype(delta<K>::props);
  // Entries must rise strictly by id, then by key, so "a" followed by "a=1" on node 4 is a
  // duplicate. Id 0 and an empty key are refused.
  const std::vector<std::pair<props, int>> cases = {
      {{}, 0},
      {{{4, "a"}, {4, "ab"}, {5, "a"}}, 0},
      {{{4, "a"}, {4, "b=1"}}, 0},
      {{{0, "a"}}, -1},
      {{{4, "a"}, {4, "a"}}, -1},
      {{{4, "a"}, {4, "a=1"}}, -1},
      {{{4, "ab"}, {4, "a"}}, -1},
      {{{5, "a"}, {4, "b"}}, -1},
      {{{4, "a"}, {5, ""}}, -1},
      {{{4, "=a"}}, -1},
  };
  for (const auto& [ps, result] : cases) {
    delta<K> d{};
    d.props = ps;
    const delta<K> before = d;
    EXPECT_EQ(delta_traits<K>::cannolize(d), result) << ::testing::PrintToString(ps);
    // Nothing is repaired in these lists: the delta stays the same even when it is refused.
    EXPECT_EQ(d, before);
  }
}

TEST(Cannolize, RemovedProps) {
  check_removed_props<del_patch_>();
  check_removed_props<reset_proofread_0_>();
  check_removed_props<reset_proofread_>();
}

// Zero, repeated and unsorted ids pass, so a result of 0 says nothing about the node list.
TEST(Cannolize, NodeListsAreNotChecked) {
  delta<del_patch_> del{{}, {9, 3, 3, 0}};
  EXPECT_EQ(delta_traits<del_patch_>::cannolize(del), 0);
  delta<proofread_> pr{{0, 5, 2}};
  EXPECT_EQ(delta_traits<proofread_>::cannolize(pr), 0);
  delta<reset_proofread_> rs{{200, 1}, {}};  // a malformed packed list
  EXPECT_EQ(delta_traits<reset_proofread_>::cannolize(rs), 0);
  EXPECT_EQ(model_state{}.cannolize(), 0);
}

TEST(PropKeys, Order) {
  struct row {
    const char* a;
    const char* b;
    int sign;
  };
  // The end of a text behaves like '=': "a" equals "a=1", and "a<" sorts before "a", where a plain
  // string comparison would put it after.
  const row rows[] = {
      {"a", "a", 0},       {"a", "a=1", 0},     {"a=2", "a=1", 0}, {"a", "ab", -1}, {"ab", "a", 1},
      {"A", "a", -1},      {"", "a", -1},       {"", "=x", 0},     {"a<", "a", -1},  // '<' sorts below '='
      {"a\x80", "a", -1},  // bytes compare as signed
      {"b", "a=z", 1},
  };
  for (const auto& r : rows) {
    const int c = compare_prop_keys(r.a, r.b);
    // Reduced to a sign, because the size of the result is not fixed.
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
  }
}

// The larger id goes first, and a link from a node to itself becomes that node with 0. Naming a
// node takes a nonzero first id and a zero second, so the empty link does not.
TEST(Links, NormalForm) {
  EXPECT_EQ(normal_link({3, 7}), (link_id{7, 3}));
  EXPECT_EQ(normal_link({0, 5}), (link_id{5, 0}));
  EXPECT_EQ(normal_link({5, 5}), (link_id{5, 0}));
  EXPECT_EQ(normal_link({0, 0}), (link_id{0, 0}));
  EXPECT_EQ(normal_link({9, 4}), (link_id{9, 4}));
  EXPECT_TRUE(names_node({5, 0}));
  EXPECT_FALSE(names_node({9, 4}));
  EXPECT_FALSE(names_node({}));
}

}  // namespace
