// Whole-model snapshots and commit-by-commit playback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/bbox.hh"
#include "corelib/streambuf.hh"
#include "model-testing.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using namespace model_testing;
using tulk::delta;

// Dumps the model and decodes the bytes again, so the tests see what a reader of the snapshot
// sees. The check is an EXPECT because an ASSERT can't be used in a function that returns a value;
// after a failed load the caller goes on with whatever was decoded.
tulk::model_state snapshot(const vovoro_model& m) {
  vovoro_model::helper h(m);
  auto sb = tulk::make_streambuf(h.dump_state());
  tulk::model_state st;
  EXPECT_TRUE(st.load(*sb));
  return st;
}

// The edges as id lists, each turned so that its smaller end comes first,
// sorted.
std::vector<std::vector<std::uint32_t>> shapes(const tulk::model_state& st) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& e : st.edges) {
    std::vector<std::uint32_t> ids(e.nodes.begin(), e.nodes.end());
    // An edge may be written from either end, so {3, 2, 1} and {1, 2, 3} must compare equal.
    // front() and back() need at least one node in every edge; a lone node is left as it is.
    if (ids.back() < ids.front()) std::reverse(ids.begin(), ids.end());
    out.push_back(std::move(ids));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Snapshot : public ::testing::Test {
 protected:
  template <class K>
  void ok(const delta<K>& d) {
    // The ASSERT leaves only this helper: after a failed commit the test is marked failed but
    // still runs its next lines.
    const auto r = commit_now(m, d);
    ASSERT_EQ(r.v, V::ok) << r.message;
  }
  // Declared before the model, so the directory exists when the model creates its archive there
  // and is removed only after the model is destroyed.
  tulk_test::TempDir tmp;
  vovoro_model m{(tmp / "s.repo").string()};
};

TEST_F(Snapshot, EmptyModel) {
  const auto st = snapshot(m);
  EXPECT_EQ(st.commit_num, 0u);
  EXPECT_TRUE(st.edges.empty());
  EXPECT_TRUE(st.props.empty());
  EXPECT_TRUE(st.logs.empty());
}

TEST_F(Snapshot, SingleLink) {
  ok(edge{{}, {}, {at(0, 0, 0, 0x10003), at(1, 0, 0, 4)}});
  const auto st = snapshot(m);
  EXPECT_EQ(st.commit_num, 1u);
  ASSERT_EQ(shapes(st), (std::vector<std::vector<std::uint32_t>>{{1, 2}}));
  // Points carry position and attribute word.
  const auto& e = st.edges.front();
  // The edge may run from node 1 to 2 or back, so the place of node 1 is looked up first and the
  // other point is at 1 - one.
  const std::size_t one = e.nodes[0] == 1u ? 0 : 1;
  EXPECT_EQ(e.points[one], at(0, 0, 0, 0x10003));
  EXPECT_EQ(e.points[1 - one], at(1, 0, 0, 4));
}

TEST_F(Snapshot, BranchGivesThreeEdgesFromTheBranchPoint) {
  ok(edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)}});
  // The first end names node 2, and the empty first place in the list stands for it; the second
  // place becomes node 4. Node 2 then has three links, and the path 1, 2, 3 is split there.
  ok(edge{{2, 0}, {}, {{}, at(1, 1, 0)}});
  EXPECT_EQ(shapes(snapshot(m)), (std::vector<std::vector<std::uint32_t>>{{1, 2}, {2, 3}, {2, 4}}));
}

TEST_F(Snapshot, TriangleGivesTwoEdgesSharingANode) {
  ok(edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)}});
  // Both ends are existing nodes and both places are empty, so no node is added, only the link
  // between 3 and 1 that closes the ring.
  ok(edge{{3, 0}, {1, 0}, {{}, {}}});
  const auto st = snapshot(m);
  ASSERT_EQ(st.edges.size(), 2u);
  std::set<std::pair<std::uint32_t, std::uint32_t>> links;
  std::map<std::uint32_t, int> seen;
  for (const auto& e : st.edges) {
    for (std::size_t i = 0; i < e.nodes.size(); ++i) {
      ++seen[e.nodes[i]];
      // The pair is ordered so that a link counts the same in either direction. std::minmax
      // returns references, perhaps to converted temporaries; they are copied into the set within
      // this expression and must not be kept beyond it.
      if (i) links.insert(std::minmax<std::uint32_t>(e.nodes[i - 1], e.nodes[i]));
    }
  }
  EXPECT_EQ(links, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 3}, {1, 3}}));
  // The ring is cut at one node: five places for three nodes.
  EXPECT_EQ(seen.size(), 3u);
  // An edge of n places holds n - 1 links, so three links in two edges take 3 + 2 places.
  EXPECT_EQ(st.edges[0].nodes.size() + st.edges[1].nodes.size(), 5u);
}

TEST_F(Snapshot, LoneNodeAndSortedProperties) {
  ok(patch{{}, {}, {{at(0, 0, 0), 0}, {at(1, 0, 0), 0}, {at(2, 0, 0), 0}, {at(3, 0, 0), 0}, {at(4, 0, 0, 9), 0}}});
  ok(prop{{5, 0}, {}, "b=2"});
  ok(prop{{3, 0}, {}, "z"});
  ok(prop{{5, 0}, {}, "a=1"});
  const auto st = snapshot(m);
  EXPECT_EQ(shapes(st), (std::vector<std::vector<std::uint32_t>>{{1}, {2}, {3}, {4}, {5}}));
  // The commits came in the order b, z, a; the snapshot lists by node, then by text. A property
  // given without "=" comes back with an empty value, as "z=".
  EXPECT_EQ(st.props, (std::vector<std::pair<std::uint32_t, std::string>>{{3, "z="}, {5, "a=1"}, {5, "b=2"}}));
}

TEST_F(Snapshot, LogsInCommitOrder) {
  ok(patch{{}, {{0xffffffff, "one"}, {0xffffffff, "two"}}, {{at(0, 0, 0), 0}}});
  ok(patch{{}, {{0xffffffff, "three"}}, {{at(1, 0, 0), 0}}});
  EXPECT_EQ(snapshot(m).logs, (std::vector<std::string>{"one", "two", "three"}));
}

// Every link lies in exactly one edge, every node in some edge, and the
// points and properties are the model's.
void check_covers(const vovoro_model& m) {
  const auto c = m.contents();
  const auto st = snapshot(m);
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> links;
  std::set<std::uint32_t> nodes;
  std::map<std::uint32_t, tulk::node_attr> attrs;
  for (const auto& [id, val] : c.nodes) attrs[id] = val.attr;
  for (const auto& e : st.edges) {
    ASSERT_EQ(e.nodes.size(), e.points.size());
    for (std::size_t i = 0; i < e.nodes.size(); ++i) {
      nodes.insert(e.nodes[i]);
      // The lookup throws on a node the model doesn't have. Together with the equal counts below,
      // this shows that the snapshot's nodes are exactly the model's.
      ASSERT_EQ(e.points[i], attrs.at(e.nodes[i]));
      if (i) ++links[std::minmax<std::uint32_t>(e.nodes[i - 1], e.nodes[i])];
    }
  }
  EXPECT_EQ(nodes.size(), c.nodes.size());
  // With equal counts and each of the model's links found once, the snapshot can't hold an extra
  // link. A missing one would be created with count 0 by the lookup and fail the comparison with
  // 1.
  ASSERT_EQ(links.size(), c.links.size());
  for (const auto& [l, bits] : c.links) ASSERT_EQ(links[std::minmax<std::uint32_t>(l.node, l.node2)], 1);
  // Sorted after joining, because the joined text can order differently from the keys: "a" comes
  // before "a-b", but "a-b=1" comes before "a=1", since '-' is less than '='.
  std::vector<std::pair<std::uint32_t, std::string>> props;
  for (const auto& [node, key, value] : c.props) props.emplace_back(node, key + "=" + value);
  std::sort(props.begin(), props.end());  // by node, then text bytes
  EXPECT_EQ(st.props, props);
  EXPECT_EQ(st.logs, c.logs);
  EXPECT_EQ(st.commit_num, c.num_commits);
}

TEST(SnapshotGenerated, CoversAGeneratedRepository) {
  tulk_test::TempDir tmp;
  tulk_test::write_generated_repo(tmp / "g.repo", 3, 3000);
  vovoro_model m((tmp / "g.repo").string());
  check_covers(m);
}

TEST(SnapshotGenerated, CyclesWithoutBranches) {
  tulk_test::TempDir tmp;
  vovoro_model m((tmp / "c.repo").string());
  // Rings of 3 to 7 nodes.
  for (int n = 3; n <= 7; ++n) {
    // The path is added first, then its last node is joined to its first. For n = 4 the new nodes
    // are 4 to 7: last is 7, and 7 - 4 + 1 = 4.
    edge ring{{}, {}, {}};
    for (int i = 0; i < n; ++i) ring.nodes.push_back(at(i, n, 0));
    ASSERT_EQ(commit_now(m, ring).v, V::ok);
    const std::uint32_t last = m.last_nid();
    ASSERT_EQ(commit_now(m, edge{{last, 0}, {last - n + 1, 0}, {{}, {}}}).v, V::ok);
  }
  check_covers(m);
  // No node in these rings has a third link, so there is no branch point to start an edge from.
  // Each ring still comes out as two edges, and five rings give 10.
  EXPECT_EQ(snapshot(m).edges.size(), 10u);
}

// A model that dumps again and again keeps its copy of the tables and
// brings it up to date with the commits since; each dump must hold the
// bytes a model that copies its tables afresh writes: one loaded from a
// copy of the same archive.
TEST(SnapshotKeptCopy, EachDumpEqualsAFreshCopy) {
  tulk_test::TempDir tmp;
  vovoro_model live((tmp / "k.repo").string());
  tulk_test::repo_generator gen(77, {.mean_chain = 4, .ends_on_own_nodes = false});
  std::size_t accepted = 0, props_seen = 0;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 250; ++i) {
      const auto c = gen.next();
      // Committed as by a client that has seen every commit so far. Some may still be refused, so
      // only the accepted ones are counted: more than 1500 of 8 * 250 = 2000 are required.
      const auto r = live.commit(c.info.type, bytes_file(c.delta), c.info.who, holding(live.num_commits()));
      accepted += r.v == V::ok;
    }
    const std::string kept = tulk_test::text_of(vovoro_model::helper(live).dump_state());
    const auto copy = tmp / ("round-" + std::to_string(round) + ".repo");
    std::filesystem::copy_file(tmp / "k.repo", copy);
    const vovoro_model fresh(copy.string());
    // Checked before the bytes: a file copy that lacked commits would make the dumps differ for a
    // reason that has nothing to do with the kept tables.
    ASSERT_EQ(fresh.num_commits(), live.num_commits());
    ASSERT_EQ(kept, tulk_test::text_of(vovoro_model::helper(fresh).dump_state())) << "round " << round;
    // This dumps the live model again with no commit in between, so an update of the kept copy
    // with nothing to do is exercised too.
    props_seen = std::max(props_seen, snapshot(live).props.size());
  }
  // Enough of the history applied to change every table many times over.
  EXPECT_GT(accepted, 1500u);
  EXPECT_GT(props_seen, 0u);
}

TEST(Playback, SameModelAsTheLiveLoad) {
  tulk_test::TempDir tmp;
  tulk_test::write_generated_repo(tmp / "p.repo", 5, 2000);
  vovoro_model live((tmp / "p.repo").string());
  vovoro_model replica;
  std::size_t node_changes = 0, link_changes = 0, prop_changes = 0;
  for (std::uint32_t i = 0; i < live.num_commits(); ++i) {
    auto sb = live.get_commit(i);
    ASSERT_TRUE(sb);
    tulk::commit_info info;
    ASSERT_TRUE(info.load(*sb));
    // The header must be read first, since the delta follows it in the same stream. Prepare only
    // stages the commit: the peeks belong between it and xxx_apply, which makes the changes part
    // of the replica.
    replica.xxx_prepare(info, *sb);
    std::vector<std::tuple<tulk::node_id, tulk::node_attr, int>> nodes;
    std::vector<std::tuple<tulk::node_id, tulk::node_id, int>> links;
    std::vector<std::tuple<tulk::node_id, std::string, std::string, int>> props;
    replica.peek_nodes_mod(nodes);
    replica.peek_links_mod(links);
    replica.peek_props_mod(props);
    node_changes += nodes.size();
    link_changes += links.size();
    prop_changes += props.size();
    replica.xxx_apply();
  }
  EXPECT_FALSE(live.get_commit(live.num_commits()));
  EXPECT_GT(node_changes, 0u);
  EXPECT_GT(link_changes, 0u);
  EXPECT_GT(prop_changes, 0u);
  auto a = live.contents(), b = replica.contents();
  // Takes the commit count out of the comparison; everything else in the contents must match.
  b.num_commits = a.num_commits;
  EXPECT_EQ(a, b);
  EXPECT_EQ(replica.nodes().size(), a.nodes.size());
}

// Stages one stored-form commit on the replica and returns the tuples.
template <class K>
void stage(vovoro_model& r, std::uint32_t id, const delta<K>& d) {
  // Leaves the commit staged, for the caller to peek at and then apply. Its nid0 follows from
  // last_nid(), so earlier stages must have been applied first.
  const std::string bytes = encoded(d);
  auto sb = tulk::make_streambuf(bytes_file(bytes));
  r.xxx_prepare({id, "ann", 1, r.last_nid() + 1, K::value}, *sb);
}

TEST(Playback, PeeksShowTheStagedChanges) {
  vovoro_model r;
  stage(r, 0, edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 3, 4)}});
  std::vector<std::tuple<tulk::node_id, tulk::node_attr, int>> nodes;
  r.peek_nodes_mod(nodes);
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  ASSERT_EQ(nodes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<0>(nodes[i]), static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(std::get<2>(nodes[i]), 1);
  }
  std::vector<std::tuple<tulk::node_id, tulk::node_id, int>> links;
  r.peek_links_mod(links);
  std::sort(links.begin(), links.end());
  // The larger id comes first in each tuple, and the last member is 1 for an added link, as for an
  // added node above.
  EXPECT_EQ(links, (std::vector<std::tuple<tulk::node_id, tulk::node_id, int>>{{2, 1, 1}, {3, 2, 1}}));
  tulk::bbox_int box;
  r.peek_bbox(box);
  EXPECT_EQ(box.min, (std::array<std::int32_t, 3>{0, 0, 0}));
  // Positions are scaled by 1024: at(2, 3, 4) gives 2048, 3072, 4096. The maximum is the last
  // node's own position, not one past it.
  EXPECT_EQ(box.max, (std::array<std::int32_t, 3>{2048, 3072, 4096}));
  EXPECT_EQ(r.xxx_apply(), 3u);

  stage(r, 1, proof{{1, 3}});
  nodes.clear();
  r.peek_nodes_mod(nodes);
  ASSERT_EQ(nodes.size(), 2u);
  for (const auto& [id, attr, change] : nodes) {
    // Existing nodes are reported with 0 instead of 1, and with the attribute they are about to
    // get; the position stays that of the table.
    EXPECT_EQ(change, 0);
    EXPECT_TRUE(attr.examined());
    EXPECT_EQ(attr.ipos, r.nodes().at(id).attr.ipos);
  }
  r.xxx_apply();

  // A commit that touches no node. The box passed in must come back unchanged, neither reset nor
  // grown, so a caller can collect several commits in one box.
  stage(r, 2, proof{{}});
  tulk::bbox_int untouched;
  untouched.add({5, 5, 5});
  const tulk::bbox_int kept = untouched;
  r.peek_bbox(untouched);
  EXPECT_EQ(untouched, kept);
  r.xxx_apply();

  EXPECT_THROW(stage(r, 3, delta<tulk::chg_prop_>{}), std::runtime_error);  // refused, as in loading
}

}  // namespace
