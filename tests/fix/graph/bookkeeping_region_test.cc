// The bookkeeping a commit redoes only around what it touched gives the
// very records a pass over the whole model gives: after long generated
// histories with raised structures sprinkled in, and after edits that
// split, join, raise and unroot neurons.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bookkeeping-records.hh"
#include "graph-testing.hh"
#include "load-testing.hh"
#include "testutil/repo-gen.hh"

namespace {

using namespace graph_testing;
using tulk::model_state;

// The records as they are, beside those of a pass over the whole model.
void expect_as_whole(edge_model& m) {
  const records got = records_of(m);
  {
    edge_model::updater up(m);
    PRIV::of(m).update_aux();
  }
  const records whole = records_of(m);
  EXPECT_EQ(got, whole) << "differing:" << differences(got, whole);
}

// Stages and commits one change through the model's own staging.
void commit_with(edge_model& m, const std::function<void(PRIV&)>& stage) {
  edge_model::updater up(m);
  stage(PRIV::of(m));
  ASSERT_TRUE(up.apply());
}

TEST(GraphBookkeepingRegion, GeneratedHistoriesWithRaisesMatchTheWholeModelPass) {
  for (const std::uint64_t seed : {1u, 5u}) {
    SCOPED_TRACE(seed);
    tulk_test::repo_generator gen(seed);
    edge_model m;
    std::uint64_t pick = seed;
    std::size_t batch = 1;
    for (int i = 0; i < 700; ++i) {
      const tulk_test::generated_commit c = gen.next();
      std::stringbuf sb;
      c.info.save(sb);
      {
        edge_model::loader l(m);
        ASSERT_TRUE(l.load_file(tulk_test::file_of(std::move(sb).str() + c.delta))) << "commit " << i;
      }
      if (i % batch != 0) continue;
      batch = batch % 7 + 1;
      ASSERT_TRUE(load_testing::commit(m)) << "commit " << i;
      expect_as_whole(m);
      if (::testing::Test::HasFailure()) return;
      // Now and then raise a node, or lower one raised before.
      if (i % 5 != 0 || m.lock_read()._nodes.empty()) continue;
      commit_with(m, [&](PRIV& p) {
        pick = pick * 6364136223846793005ull + 1442695040888963407ull;
        auto it = p._nodes.begin();
        std::advance(it, static_cast<long>((pick >> 33) % p._nodes.size()));
        const node_id n = it->first;
        if (p._props.contains({n, "raise"}))
          ASSERT_TRUE(p.del_prop({n, "raise"}));
        else
          ASSERT_TRUE(p.stage_prop_add({n, "raise"}, "1"));
      });
      expect_as_whole(m);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(GraphBookkeepingRegion, EditsOfSmallStructuresMatchTheWholeModelPass) {
  // Two neurons 1-2-3-4 (root 1) and 10-11-12 (root 12), an unrooted chain
  // 20-21-22-23, a lone vertex 30 and a raised chain 40-41-42.
  const model_state base{1,
                         {chain({1, 2}), chain({2, 3}), chain({3, 4}), chain({2, 5}), chain({10, 11, 12}),
                          chain({12, 13}), chain({12, 14}), chain({20, 21, 22, 23}), chain({30}),
                          chain({40, 41, 42})},
                         {},
                         {{1, "root=a"}, {12, "root=b"}, {13, "state=end"}, {41, "raise=1"}}};
  struct edit_case {
    const char* name;
    std::function<void(PRIV&)> stage;
    std::function<void(edge_model::reader&)> check;
  };
  const edit_case cases[] = {
      {"cutting a neuron leaves the far piece unrooted",
       [](PRIV& p) {
         // 3 sits inside the edge from 2 to 4.
         const std::uint32_t e = p._nodes.at(3).edge;
         ASSERT_NE(e, 0u);
         if (p._edges.at(e).nodes.front() == 2)
           ASSERT_TRUE(p.rm_subedge(e, 0, 1));
         else
           ASSERT_TRUE(p.rm_subedge(e, 1, 2));
       },
       [](edge_model::reader& r) {
         EXPECT_EQ(r._vertices.at(4).root, 0u);
         EXPECT_EQ(r._vertices.at(5).root, 1u);
       }},
      {"joining two neurons",
       [](PRIV& p) { ASSERT_TRUE(p.gen_edge(4, 14, std::vector<node_attr>{pt(4), pt(50), pt(14)}, 100)); },
       [](edge_model::reader& r) {
         // 4 and 14 are inner nodes of the joining edge now.
         const auto& joint = r._edges.at(r._nodes.at(101).edge);
         EXPECT_NE(joint.root, 0u);
         EXPECT_TRUE(joint.in_loop);
       }},
      {"joining a neuron to the raised chain raises it",
       [](PRIV& p) { ASSERT_TRUE(p.gen_edge(5, 42, std::vector<node_attr>{pt(5), pt(42)}, 100)); },
       [](edge_model::reader& r) {
         EXPECT_TRUE(r._vertices.at(1).raised);
         EXPECT_TRUE(r._edges.at(r._nodes.at(42).edge).raised);
       }},
      {"raising the unrooted chain twice, then joining it to the raised one",
       [](PRIV& p) {
         ASSERT_TRUE(p.stage_prop_add({21, "raise"}, "1"));
         ASSERT_TRUE(p.stage_prop_add({23, "raise"}, "1"));
         ASSERT_TRUE(p.gen_edge(23, 40, std::vector<node_attr>{pt(23), pt(40)}, 100));
       },
       [](edge_model::reader& r) { EXPECT_NE(r._vertices.at(20).root, 0u); }},
      {"lowering the only raised structure",
       [](PRIV& p) { ASSERT_TRUE(p.del_prop({41, "raise"})); },
       [](edge_model::reader& r) {
         EXPECT_FALSE(r._raised);
         EXPECT_EQ(r._vertices.at(40).root, 0u);
       }},
      {"unrooting a neuron",
       [](PRIV& p) { ASSERT_TRUE(p.del_prop({12, "root"})); },
       [](edge_model::reader& r) { EXPECT_EQ(r._vertices.at(13).root, 0u); }},
      {"end states on its last open leaves finish a neuron",
       [](PRIV& p) {
         ASSERT_TRUE(p.stage_prop_add({14, "state"}, "end"));
         ASSERT_TRUE(p.stage_prop_add({10, "state"}, "end"));
       },
       [](edge_model::reader& r) { EXPECT_TRUE(r._vertices.at(12).finished); }},
      {"rooting the lone vertex",
       [](PRIV& p) { ASSERT_TRUE(p.stage_prop_add({30, "root"}, "c")); },
       [](edge_model::reader& r) { EXPECT_EQ(r._vertices.at(30).root, 30u); }},
      {"many props at once, so that the table grows",
       [](PRIV& p) {
         for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 10u, 11u, 12u, 13u, 14u, 20u, 21u, 22u, 23u, 30u, 40u, 41u, 42u})
           ASSERT_TRUE(p.stage_prop_add({n, "note"}, "x"));
         ASSERT_TRUE(p.stage_prop_add({20, "root"}, "d"));
       },
       [](edge_model::reader& r) { EXPECT_EQ(r._vertices.at(23).root, 20u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_model m;
    ASSERT_EQ(load(m, base), 1u);
    // A first small commit, so that the edit's bookkeeping is a partial one.
    commit_with(m, [](PRIV& p) { ASSERT_TRUE(p.stage_prop_add({30, "name"}, "n")); });
    commit_with(m, c.stage);
    expect_consistent(m);
    {
      auto r = m.lock_read();
      c.check(r);
    }
    expect_as_whole(m);
  }
}

// What the updater tells its users (the editor's neuron list) about the
// redone bookkeeping: a whole pass, or the roots of the region.
TEST(GraphBookkeepingRegion, TheUpdaterNamesTheRootsWhoseBookkeepingWasRedone) {
  const model_state base{1, {chain({1, 2, 3}), chain({10, 11, 12}), chain({20, 21})}, {},
                         {{1, "root=a"}, {12, "root=b"}}};
  edge_model m;
  {
    edge_model::loader l(m);
    std::stringbuf sb;
    ASSERT_TRUE(base.save(sb));
    ASSERT_EQ(l.init(sb), 1u);
  }
  {
    edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
    EXPECT_TRUE(up._searched_all);
  }
  struct report_case {
    const char* name;
    std::function<void(PRIV&)> stage;
    std::vector<node_id> roots;
  };
  const report_case cases[] = {
      {"a rename", [](PRIV& p) { ASSERT_TRUE(p.stage_prop_chg({12, "root"}, "renamed")); }, {12}},
      {"an end state on a leaf", [](PRIV& p) { ASSERT_TRUE(p.stage_prop_add({3, "state"}, "end")); }, {1}},
      {"a note on the unrooted chain", [](PRIV& p) { ASSERT_TRUE(p.stage_prop_add({20, "note"}, "x")); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_model::updater up(m);
    c.stage(PRIV::of(m));
    ASSERT_TRUE(up.apply());
    EXPECT_FALSE(up._searched_all);
    EXPECT_EQ(up._searched_roots, c.roots);
  }
  // The lists belong to one apply.
  edge_model::updater up(m);
  EXPECT_TRUE(up._searched_roots.empty());
  EXPECT_FALSE(up._searched_all);
}

}  // namespace
