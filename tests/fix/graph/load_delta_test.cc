// Staging the eight delta kinds: numbering, normal form, splitting, the
// patch forest, the delete walk and the examined marks. Every refusal
// leaves the committed model as it was.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/packed-ids.hh"
#include "load-testing.hh"

namespace {

using namespace load_testing;
using tulk::link_id;
using tulk::node_id;

// Chain 1-2-3-4-5 along x.
class LoadDelta : public ::testing::Test {
 protected:
  // Empty links at both ends mean that every point is a new node; counting starts at 1, which
  // gives ids 1 to 5. Tests that add nodes therefore go on from 6.
  void SetUp() override { ASSERT_TRUE(load_apply(m, 1, edge{{}, {}, {at(1), at(2), at(3), at(4), at(5)}})); }

  bool is_vertex(node_id n) { return m.lock_read()._vertices.count(n) == 1; }
  // Counts edge ends, and throws when n is not a vertex, so a test that expects an interior node
  // should use is_vertex instead.
  std::size_t edges_at(node_id n) { return m.lock_read()._vertices.at(n).edges.size(); }
  std::size_t edge_count() { return m.lock_read()._edges.size(); }

  tulk::edge_model m;
};

TEST_F(LoadDelta, ChainOfNewNodesIsOneEdgeBetweenTwoVertices) {
  const picture p = picture_of(m);
  EXPECT_EQ(p.nodes.size(), 5u);
  // Links are stored with the larger id first, so expected pairs must be written that way round.
  EXPECT_EQ(p.links, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}, {3, 2}, {4, 3}, {5, 4}}));
  EXPECT_EQ(edge_count(), 1u);
  EXPECT_TRUE(is_vertex(1) && is_vertex(5) && !is_vertex(3));
}

TEST_F(LoadDelta, EdgeFromAnExistingNodeNumbersItsLastNodeFirstPlusNMinus2) {
  // The link {3, 0} puts the first point on existing node 3, so its slot is empty and uses up no
  // id. The other three points become 6, 7 and 8.
  ASSERT_TRUE(load_apply(m, 6, edge{{3, 0}, {}, {{}, at(3, 1), at(3, 2), at(3, 3)}}));
  const picture p = picture_of(m);
  EXPECT_EQ(p.nodes.size(), 8u);
  EXPECT_EQ(p.nodes.rbegin()->first, 8u);  // 6 + 4 - 2
  EXPECT_TRUE(p.links.count({6, 3}) && p.links.count({7, 6}) && p.links.count({8, 7}));
  EXPECT_TRUE(is_vertex(3));
  // Node 3 was interior. Attaching here splits 1-5 into 1-3 and 3-5, and the new edge 3-8 is the
  // third.
  EXPECT_EQ(edges_at(3), 3u);
}

TEST_F(LoadDelta, EdgeBetweenTwoExistingNodesClosesALoop) {
  // Both ends exist, so the middle point is the only new node and gets id 6.
  ASSERT_TRUE(load_apply(m, 6, edge{{5, 0}, {1, 0}, {{}, at(3, 5), {}}}));
  const picture p = picture_of(m);
  // Checks links between nodes and not edges, so it holds however the closed ring is divided into
  // edges.
  EXPECT_TRUE(p.links.count({6, 5}) && p.links.count({6, 1}));
  EXPECT_EQ(p.nodes.size(), 6u);
}

TEST_F(LoadDelta, LinksOutOfNormalFormOrBetweenNodesAreRefused) {
  // A link is empty for a new node, {n, 0} for an existing one, or a pair with the larger id first
  // for a place between two nodes. The first five cases break that form. {3, 2} and {5, 4} are
  // well formed but still refused, and 99 does not exist.
  const struct {
    const char* what;
    link_id left, right;
  } cases[] = {
      {"left first id smaller", {2, 5}, {}},
      {"left equal ids", {4, 4}, {}},
      {"left only a second id", {0, 3}, {}},
      {"right first id smaller", {}, {1, 3}},
      {"right equal ids", {}, {2, 2}},
      {"left between two nodes", {3, 2}, {}},
      {"right between two nodes", {}, {5, 4}},
      {"left unknown node", {99, 0}, {}},
  };
  for (const auto& c : cases) expect_refused(m, 6, edge{c.left, c.right, {at(9), at(9, 1), at(9, 2)}}, c.what);
  // Props and patches carry links as well and must apply the same rules as edges.
  expect_refused(m, 6, prop{{2, 5}, {}, "note=x"}, "prop link out of order");
  expect_refused(m, 6, prop{{5, 4}, {}, "note=x"}, "prop link between nodes");
  expect_refused(m, 6, patch{{{1, {2, 5}}}, {}, {{at(9), 0}}}, "patch link out of order");
}

TEST_F(LoadDelta, RootOnAnInteriorNodeSplitsTheEdge) {
  // A root must stand on a vertex, so 1-5 is cut into 1-2-3 and 3-4-5. Node 3 then stays a vertex
  // although it has just two edges, which elsewhere would merge.
  ASSERT_TRUE(load_apply(m, 6, prop{{3, 0}, {}, "root=alpha"}));
  EXPECT_TRUE(is_vertex(3));
  EXPECT_EQ(edges_at(3), 2u);
  EXPECT_EQ(edge_count(), 2u);
  EXPECT_EQ(picture_of(m).props.count({3, "root=alpha"}), 1u);
  // A prop is identified by node and key. A different value does not make it a new one; replacing
  // it takes a change, or a delete first.
  expect_refused(m, 6, prop{{3, 0}, {}, "root=beta"}, "second add of the prop");
}

TEST_F(LoadDelta, OtherPropsStayOnInteriorNodes) {
  ASSERT_TRUE(load_apply(m, 6, prop{{3, 0}, {}, "note=x"}));
  EXPECT_FALSE(is_vertex(3));
  // With an empty link the prop brings its own node, numbered 6 from the first argument, which
  // stands alone as a vertex without edges.
  ASSERT_TRUE(load_apply(m, 6, prop{{}, at(7, 7), "state=end"}));
  EXPECT_TRUE(is_vertex(6));
  EXPECT_EQ(edges_at(6), 0u);
}

TEST_F(LoadDelta, AddAfterAStagedDeleteBecomesAChange) {
  ASSERT_TRUE(load_apply(m, 6, prop{{3, 0}, {}, "root=alpha"}));
  {
    // Both deltas are staged under one updater and applied together, so the second one meets the
    // first while it is still uncommitted.
    tulk::edge_model::updater u(m);
    // The empty node list makes this a delete of the prop alone; node 3 and its edges stay.
    ASSERT_TRUE(m.load<tulk::del_patch_>(0, del{{{3, "root"}}, {}}));
    // Accepted only because the delete is already staged; against the committed "root=alpha" alone
    // it would be refused.
    ASSERT_TRUE(m.load<tulk::add_prop_>(0, prop{{3, 0}, {}, "root=beta"}));
    ASSERT_TRUE(u.apply());
  }
  const picture p = picture_of(m);
  EXPECT_EQ(p.props.size(), 1u);
  EXPECT_EQ(p.props.count({3, "root=beta"}), 1u);
}

TEST_F(LoadDelta, ChangeOfAPropStagedAsAddedKeepsItAdded) {
  {
    tulk::edge_model::updater u(m);
    ASSERT_TRUE(m.load<tulk::add_prop_>(0, prop{{2, 0}, {}, "note=x"}));
    // The prop to change exists only in staging so far. The change has to find it there and
    // replace the text, leaving one add of "note=y".
    ASSERT_TRUE(m.load<tulk::chg_prop_>(0, chg{2, "note=y"}));
    ASSERT_TRUE(u.apply());
  }
  EXPECT_EQ(picture_of(m).props, (std::multiset<std::pair<std::uint32_t, std::string>>{{2, "note=y"}}));
  // Node 4 exists but has no note, so there is nothing to change.
  expect_refused(m, 0, chg{4, "note=z"}, "a prop that exists nowhere");
  expect_refused(m, 0, chg{0, "note=z"}, "node 0");
}

TEST_F(LoadDelta, PropsOnUnknownNodesAreRefused) {
  expect_refused(m, 6, prop{{99, 0}, {}, "note=x"}, "add");
  // Tested apart from "note" because a root also has to turn its node into a vertex, and that step
  // must cope with an unknown node too.
  expect_refused(m, 6, prop{{99, 0}, {}, "root=x"}, "add root");
  expect_refused(m, 0, chg{99, "note=x"}, "change");
  // Ids start at 1: 0 stands for "no node" in links and separates groups in delete lists, so no
  // node may be numbered 0.
  expect_refused(m, 0, prop{{}, at(9), "note=x"}, "a new node numbered 0");
}

TEST_F(LoadDelta, BothEndsOnOneVertexWithInnerNodesIsRefused) {
  // New node 6 would lie on an edge that leaves vertex 5 and returns to it.
  expect_refused(m, 6, edge{{5, 0}, {5, 0}, {{}, at(8), {}}}, "three nodes");
  // Two nodes onto one vertex: nothing to stage, and the load succeeds.
  const std::string before = dump_of(m);
  EXPECT_TRUE(load_apply(m, 6, edge{{5, 0}, {5, 0}, {{}, {}}}));
  EXPECT_EQ(dump_of(m), before);
}

TEST_F(LoadDelta, PatchShapes) {
  const node_id first = 6;
  // Each point of a patch names its parent by its place in the patch, counted from 1, with 0 for a
  // top. A link ties such a place to an existing node, which then uses no new id: with place 1 on
  // node 5, place 2 becomes 6. In "out and back" the third place is node 5 again, so the way back
  // adds no second link. In "two children" node 7 has three neighbours and must be a vertex.
  const struct {
    const char* what;
    patch d;
    std::set<std::pair<std::uint32_t, std::uint32_t>> new_links;
    std::vector<node_id> vertices;
    std::vector<node_id> inner;
  } cases[] = {
      {"isolated node", {{}, {{1, "note=a"}}, {{at(9), 0}}}, {}, {6}, {}},
      {"chain of three", {{}, {}, {{at(9), 0}, {at(9, 1), 1}, {at(9, 2), 2}}}, {{7, 6}, {8, 7}}, {6, 8}, {7}},
      {"two children",
       {{}, {}, {{at(9), 0}, {at(9, 1), 1}, {at(9, 2), 2}, {at(8, 2), 2}}},
       {{7, 6}, {8, 7}, {9, 7}},
       {6, 7, 8, 9},
       {}},
      // 5 then has two edges and merges away.
      {"linked to an existing node", {{{1, {5, 0}}}, {}, {{{}, 0}, {at(9), 1}}}, {{6, 5}}, {6}, {5}},
      {"linked inside an edge", {{{1, {3, 0}}}, {}, {{{}, 0}, {at(9), 1}}}, {{6, 3}}, {3, 6}, {}},
      {"out and back to one node", {{{1, {5, 0}}, {3, {5, 0}}}, {}, {{{}, 0}, {at(9), 1}, {{}, 2}}}, {{6, 5}}, {6}, {5}},
      {"root in a chain", {{}, {{2, "root=r"}}, {{at(9), 0}, {at(9, 1), 1}, {at(9, 2), 2}}}, {{7, 6}, {8, 7}}, {6, 7, 8}, {}},
  };
  for (const auto& c : cases) {
    // A fresh model for each case, because all of them number their nodes from 6.
    tulk::edge_model x;
    ASSERT_TRUE(load_apply(x, 1, edge{{}, {}, {at(1), at(2), at(3), at(4), at(5)}}));
    ASSERT_TRUE(load_apply(x, first, c.d)) << c.what;
    const picture p = picture_of(x);
    for (const auto& l : c.new_links) EXPECT_EQ(p.links.count(l), 1u) << c.what << " " << l.first << "-" << l.second;
    // The four links of the first chain must survive in every case. Checking the total also
    // catches links that nobody asked for.
    EXPECT_EQ(p.links.size(), 4 + c.new_links.size()) << c.what;
    auto r = x.lock_read();
    for (const node_id v : c.vertices) EXPECT_EQ(r._vertices.count(v), 1u) << c.what << " vertex " << v;
    for (const node_id v : c.inner) EXPECT_EQ(r._vertices.count(v), 0u) << c.what << " inner " << v;
  }
}

TEST_F(LoadDelta, PatchLogLinesAndRefusals) {
  // A prop entry whose node is LOG is a log line and not a prop. The patch also creates node 6, so
  // the cases below number theirs from 7.
  ASSERT_TRUE(load_apply(m, 6, patch{{}, {{1, "state=end"}, {LOG, "traced by hand"}}, {{at(9), 0}}}));
  EXPECT_EQ(picture_of(m).logs, std::vector<std::string>{"traced by hand"});
  // Parents must come before their children: in {0, 2, 1} the second point names itself. Props
  // must ascend by node and then key, so "note" has to precede "state" on the same node, and two
  // notes clash even when their values differ.
  const struct {
    const char* what;
    patch d;
    // Overridden where the numbering itself is at fault: 2 is taken by the chain, and 0 is not a
    // valid id.
    node_id first = 7;
  } refused[] = {
      {"no nodes", {}},
      {"first node with a parent", {{}, {}, {{at(9), 1}}}},
      {"parent after its child", {{}, {}, {{at(9), 0}, {at(9, 1), 2}, {at(9, 2), 1}}}},
      {"keys out of order", {{}, {{1, "state=end"}, {1, "note=a"}}, {{at(9), 0}}}},
      {"equal keys", {{}, {{1, "note=a"}, {1, "note=b"}}, {{at(9), 0}}}},
      {"empty prop", {{}, {{1, ""}}, {{at(9), 0}}}},
      {"prop starting with =", {{}, {{1, "=x"}}, {{at(9), 0}}}},
      {"prop on node 0", {{}, {{0, "note=a"}}, {{at(9), 0}}}},
      {"prop beyond the nodes", {{}, {{2, "note=a"}}, {{at(9), 0}}}},
      {"empty log line", {{}, {{LOG, ""}}, {{at(9), 0}}}},
      {"unused link", {{{2, {5, 0}}}, {}, {{at(9), 0}}}},
      {"link before its node", {{{1, {5, 0}}, {1, {4, 0}}}, {}, {{{}, 0}, {at(9), 1}}}},
      {"link with node 0", {{{1, {0, 0}}}, {}, {{{}, 0}, {at(9), 1}}}},
      {"link to an unknown node", {{{1, {99, 0}}}, {{1, "note=a"}}, {{{}, 0}}}},
      {"link between two nodes", {{{1, {3, 2}}}, {}, {{{}, 0}, {at(9), 1}}}},
      {"new node taking an existing id", {{}, {}, {{at(9), 0}, {at(9, 1), 1}}}, 2},
      {"new ids from 0", {{}, {}, {{at(9), 0}}}, 0},
      {"a loop turning at its own top", {{{1, {5, 0}}, {3, {5, 0}}}, {}, {{{}, 0}, {at(9), 1}, {{}, 2}}}, 5},
  };
  // The cases can share one model because expect_refused also checks that each of them left it
  // unchanged.
  for (const auto& c : refused) expect_refused(m, c.first, c.d, c.what);
}

TEST_F(LoadDelta, DeleteWalks) {
  // A delete list is a walk along neighbours that cuts every link it passes and removes the nodes
  // strictly inside it. The two ends stay, even when left without links, unless they are written
  // twice. So {2, 3, 4} removes 3 and keeps 2 and 4, while {1, 1, 2, 3, 4, 5, 5} removes all five.
  // A 0 separates walks: {1, 2, 0, 4, 5} cuts two links and removes no node.
  const struct {
    const char* what;
    del d;
    std::vector<node_id> gone;
    std::set<std::pair<std::uint32_t, std::uint32_t>> links;
  } cases[] = {
      {"a, b, c along one edge", {{}, {2, 3, 4}}, {3}, {{2, 1}, {5, 4}}},
      {"backwards", {{}, {4, 3, 2}}, {3}, {{2, 1}, {5, 4}}},
      {"a whole edge from its end", {{}, {1, 2, 3}}, {2}, {{4, 3}, {5, 4}}},
      {"a, a, b, c, c", {{}, {1, 1, 2, 3, 4, 5, 5}}, {1, 2, 3, 4, 5}, {}},
      {"two groups", {{}, {1, 2, 0, 4, 5}}, {}, {{3, 2}, {4, 3}}},
  };
  for (const auto& c : cases) {
    tulk::edge_model x;
    ASSERT_TRUE(load_apply(x, 1, edge{{}, {}, {at(1), at(2), at(3), at(4), at(5)}}));
    ASSERT_TRUE(load_apply(x, 0, c.d)) << c.what;
    const picture p = picture_of(x);
    for (const node_id n : c.gone) EXPECT_EQ(p.nodes.count(n), 0u) << c.what << " node " << n;
    // Compares the whole set, so a link cut by mistake or left over fails the case.
    EXPECT_EQ(p.links, c.links) << c.what;
  }
}

TEST_F(LoadDelta, DeletePathThroughAVertexDeletesIt) {
  ASSERT_TRUE(load_apply(m, 6, prop{{3, 0}, {}, "root=alpha"}));
  // The root makes 3 a vertex, so this walk runs across two edges. One delta takes away both the
  // root and the node that carried it.
  ASSERT_TRUE(load_apply(m, 0, del{{{3, "root"}}, {2, 3, 4}}));
  const picture p = picture_of(m);
  EXPECT_EQ(p.nodes.count(3), 0u);
  EXPECT_TRUE(p.props.empty());
  EXPECT_EQ(p.links, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}, {5, 4}}));
}

TEST_F(LoadDelta, DeleteASingleIsolatedVertex) {
  ASSERT_TRUE(load_apply(m, 6, prop{{}, at(9), "note=x"}));
  // A walk of one id has no link to cut; it removes the node itself, which is allowed here because
  // 6 has no edges.
  ASSERT_TRUE(load_apply(m, 0, del{{{6, "note"}}, {6}}));
  EXPECT_EQ(picture_of(m).nodes.count(6), 0u);
  EXPECT_TRUE(picture_of(m).props.empty());
}

TEST_F(LoadDelta, DeleteWalksOffTheirPlaceAreRefused) {
  // Gives node 3 a third neighbour. Without it {2, 3, 4} would be a valid walk; now removing 3
  // would leave the link to 6 without its end.
  ASSERT_TRUE(load_apply(m, 6, edge{{3, 0}, {}, {{}, at(3, 1)}}));  // 3 branches to 6
  // A 0 may only stand between two groups, so it can neither open nor close the list. In {6, 3, 3}
  // the doubled end asks to remove 3, which still has links to 2 and 4. The props to delete must
  // ascend like those of a patch.
  const struct {
    const char* what;
    del d;
  } cases[] = {
      {"list ending in 0", {{}, {2, 3, 0}}},
      {"single node then 0", {{}, {1, 0}}},
      {"starting with 0", {{}, {0, 1, 2}}},
      {"not neighbours", {{}, {2, 4}}},
      {"leaving the edge", {{}, {2, 3, 5}}},
      {"turning back", {{}, {1, 2, 1}}},
      {"unknown node", {{}, {99, 98}}},
      {"a vertex that keeps an edge", {{}, {2, 3, 4}}},
      {"an end that keeps an edge", {{}, {6, 3, 3}}},
      {"a single node with edges", {{}, {1}}},
      {"a doubled start twice", {{}, {1, 1, 1, 2}}},
      {"props out of order", {{{3, "b"}, {3, "a"}}, {}}},
      {"prop on node 0", {{{0, "a"}}, {}}},
      {"prop that does not exist", {{{2, "note"}}, {}}},
  };
  for (const auto& c : cases) expect_refused(m, 0, c.d, c.what);
}

TEST_F(LoadDelta, ProofreadOverAnEdgeAndItsExactReset) {
  // Turns 3 into a vertex where three edges meet, so the marks below reach a node whose point is
  // held in several places.
  ASSERT_TRUE(load_apply(m, 6, edge{{3, 0}, {}, {{}, at(3, 1), at(3, 2)}}));  // 3-6-7
  const picture before = picture_of(m);
  const std::string bytes = dump_of(m);
  ASSERT_TRUE(load_apply(m, 0, proof{{1, 2, 3}}));
  const picture marked = picture_of(m);
  for (const auto& [n, a] : marked.nodes) EXPECT_EQ(a.examined(), n <= 3) << n;
  // Every edge keeps its own copy of its end points. Node 3 appears here three times, and the mark
  // has to be set in each copy as well as on the vertex.
  for (const auto& [n, a] : marked.ends) EXPECT_EQ((a[3] & tulk::misc_examined) != 0, n <= 3) << n;
  // This form takes its ids packed, and they must be ascending; the older reset0 below takes a
  // plain list.
  ASSERT_TRUE(load_apply(m, 0, reset{tulk::pack_ascending_ids({1, 2, 3}), {}}));
  EXPECT_EQ(picture_of(m), before);
  // Stricter than the picture, which would look the same if an edge had been renumbered or turned
  // round.
  EXPECT_EQ(dump_of(m), bytes);
  // The old form, ids in any order.
  ASSERT_TRUE(load_apply(m, 0, proof{{3, 2, 1}}));
  // The ids were given in reverse this time, which must not change the marks.
  EXPECT_EQ(picture_of(m), marked);
  ASSERT_TRUE(load_apply(m, 0, reset0{{2, 3, 1}, {}}));
  EXPECT_EQ(picture_of(m), before);
  // Node 2 alone would be fine. The bad id refuses the whole delta, so 2 must not end up marked
  // either.
  expect_refused(m, 0, proof{{2, 0}}, "node 0");
  expect_refused(m, 0, proof{{99}}, "unknown node");
  expect_refused(m, 0, reset{tulk::pack_ascending_ids({2}), {{2, "note"}}}, "reset of a missing prop");
}

TEST_F(LoadDelta, ResetRemovesItsProps) {
  // A prop may be a bare key without "=" or a value; the reset below names it by that key.
  ASSERT_TRUE(load_apply(m, 0, prop{{4, 0}, {}, "error"}));
  ASSERT_TRUE(load_apply(m, 0, proof{{4}}));
  ASSERT_TRUE(load_apply(m, 0, reset{tulk::pack_ascending_ids({4}), {{4, "error"}}}));
  const picture p = picture_of(m);
  EXPECT_TRUE(p.props.empty());
  EXPECT_FALSE(p.nodes.at(4).examined());
}

TEST_F(LoadDelta, ABatchWithOneRefusedDeltaIsDroppedWhole) {
  const std::string before = dump_of(m);
  {
    tulk::edge_model::loader l(m);
    // Two points with one on node 3: the new node gets 6 + 2 - 2 = 6.
    ASSERT_TRUE(m.load<tulk::add_edge_>(6, edge{{3, 0}, {}, {{}, at(3, 1)}}));
    // Node 6 exists only in staging at this point, so a delta can build on an earlier one of the
    // same batch.
    ASSERT_TRUE(m.load<tulk::add_prop_>(0, prop{{6, 0}, {}, "state=end"}));
    // Fails on the closing 0, after two deltas were accepted. Staged work is not undone delta by
    // delta: the updater that ends without apply drops all of it.
    ASSERT_FALSE(m.load<tulk::del_patch_>(0, del{{}, {1, 2, 0}}));
  }
  { tulk::edge_model::updater u(m); }
  EXPECT_EQ(dump_of(m), before);
}

TEST_F(LoadDelta, ARefusedDeleteLeavesNoCommittedEdgeIdFree) {
  // The walk cuts edge 1 before it fails at the 0 that ends the list.
  expect_refused(m, 0, del{{}, {2, 3, 0}}, "list ending in 0");
  ASSERT_TRUE(load_apply(m, 6, prop{{}, at(9), "note=x"}));
  // A later edge must not get the id of the edge that stayed.
  ASSERT_TRUE(load_apply(m, 7, edge{{}, {}, {at(9, 1), at(9, 2)}}));
  ASSERT_TRUE(load_apply(m, 9, edge{{}, {}, {at(9, 3), at(9, 4)}}));
  // The first chain and the two new ones. Had the refused walk left the first edge's id on the
  // free list, a new edge could have taken it and the count would fall short.
  EXPECT_EQ(edge_count(), 3u);
}

TEST_F(LoadDelta, LoadFileReadsOneCommitRecord) {
  {
    tulk::edge_model::loader l(m);
    // The first new id comes from the header of the record, not from an argument: 6, so the last
    // of the three points is 6 + 3 - 2 = 7.
    EXPECT_TRUE(l.load_file(record_file(1, 6, edge{{5, 0}, {}, {{}, at(6), at(7)}})));
  }
  ASSERT_TRUE(commit(m));
  EXPECT_EQ(picture_of(m).nodes.count(7), 1u);
  // Saves a header with no delta behind it, so load_file gets past the header and fails at the
  // type or at the missing delta.
  const auto header = [](tulk::delta_type t) {
    std::stringbuf sb;
    tulk::commit_info{2, "ann", 0, 8, t}.save(sb);
    return std::move(sb).str();
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
    // True for a logic_error, which reports a bad type number; false for a runtime_error, which
    // reports data that cannot be read. Neither class derives from the other, so the two handlers
    // below tell them apart.
    bool logic;
  } cases[] = {
      {"empty file", "", "commit file no commit info", false},
      {"cut header", header(tulk::delta_type::add_edge_).substr(0, 3), "commit file no commit info", false},
      {"type 0", header(tulk::delta_type::invalid), "invalid delta type", true},
      {"type 2000", header(static_cast<tulk::delta_type>(2000)), "invalid delta type2", true},
      {"no delta", header(tulk::delta_type::add_prop_), "commit file no delta", false},
  };
  for (const auto& c : cases) {
    tulk::edge_model::loader l(m);
    try {
      l.load_file(tulk_test::file_of(c.bytes));
      // Reached only when load_file returns; even a false result counts as a failure here, because
      // a broken record has to throw.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(c.logic) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.logic) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

}  // namespace
