// What Examine marks: a stretch of one edge in walking order from the
// current to the target index, and a selection in its own order, both
// without what is examined already; a selection also drops nodes the model
// no longer holds. And the keyed property texts of the annotations.
#include <gtest/gtest.h>

#include <vector>

#include "fix/annotation-deltas.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;
using tulk::fix::examine_list;
using tulk::fix::sub_edge;

// 1 - 2 - 3 - 4 - 5 - 6, node 4 examined.
snapshot chain6() { return {{run(ids_from(1, 6), {0, 0, 0}, {50, 0, 0}, "...x")}, {}}; }

std::uint32_t edge_of_chain(const edge_model::view& v) { return v._nodes.at(2).edge; }

struct stretch_case {
  const char* name;
  std::uint32_t from, to;  // indices on the edge
  std::vector<node_id> nodes;
  node_id target;
};
void PrintTo(const stretch_case& c, std::ostream* os) { *os << c.name; }

class ExamineStretch : public ::testing::TestWithParam<stretch_case> {};

TEST_P(ExamineStretch, WalkingOrderWithoutTheExamined) {
  const auto& c = GetParam();
  edge_model m;
  build(m, chain6());
  auto r = m.lock_read();
  const examine_list l = tulk::fix::examine_stretch(r, sub_edge{edge_of_chain(r), c.from, c.to});
  EXPECT_EQ(l.nodes, c.nodes);
  EXPECT_EQ(l.target, c.target);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExamineStretch,
                         ::testing::Values(stretch_case{"forward", 0, 5, {1, 2, 3, 5, 6}, 6},
                                           stretch_case{"backward", 4, 1, {5, 3, 2}, 2},
                                           stretch_case{"one_node", 2, 2, {3}, 3},
                                           stretch_case{"only_examined", 3, 3, {}, 4},
                                           stretch_case{"past_the_end", 0, 9, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExamineSelection, KeepsItsOrderAndDropsExaminedAndGoneNodes) {
  edge_model m;
  build(m, chain6());
  auto r = m.lock_read();
  node_attr seen = point_of(r, 5);
  seen.misc |= examined;
  // 4 is examined in the model but not as stored with the selection: the
  // stored flag counts. 999 is gone.
  const std::vector<std::pair<node_id, node_attr>> sel = {
      {6, point_of(r, 6)}, {999, point_of(r, 6)}, {5, seen}, {4, point_of(r, 3)}, {1, point_of(r, 1)}};
  const examine_list l = tulk::fix::examine_selection(r, sel);
  EXPECT_EQ(l.nodes, (std::vector<node_id>{6, 4, 1}));
  EXPECT_EQ(l.target, 0u);
}

TEST(KeyedText, TheBareKeyForAnEmptyValue) {
  EXPECT_EQ(tulk::fix::keyed_text("error", ""), "error");
  EXPECT_EQ(tulk::fix::keyed_text("error", "fixed"), "error=fixed");
  EXPECT_EQ(tulk::fix::keyed_text("root", "A b=c"), "root=A b=c");
}

}  // namespace
