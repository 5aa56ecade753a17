// A whole-model bookkeeping clears only the records that earlier searches
// set: two models take the same generated history in the same batches
// (small ones, redone around what they touch, and large ones, redone over
// the whole model) with raises sprinkled in, one of them clearing every
// record before each search; after every commit their records agree.
#include <gtest/gtest.h>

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

// The same staging into both models.
void stage_file(edge_model& m, const std::string& record) {
  edge_model::loader l(m);
  ASSERT_TRUE(l.load_file(tulk_test::file_of(record)));
}

void toggle_raise(edge_model& m, node_id n) {
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  if (p._props.contains({n, "raise"}))
    ASSERT_TRUE(p.del_prop({n, "raise"}));
  else
    ASSERT_TRUE(p.stage_prop_add({n, "raise"}, "1"));
  ASSERT_TRUE(up.apply());
}

TEST(GraphBookkeepingClearing, ListedClearingMatchesClearingEveryRecord) {
  struct row {
    std::uint64_t seed;
    std::vector<int> batches;  // commits per apply, in turn
  };
  for (const row& r : {row{1, {1, 3, 2}}, row{5, {60, 1, 200, 2, 5}}, row{1, {300, 300, 1, 1, 90}}}) {
    SCOPED_TRACE(r.seed);
    tulk_test::repo_generator gen(r.seed);
    edge_model listed, cleared;
    std::uint64_t pick = r.seed;
    std::size_t turn = 0;
    int due = r.batches[0];
    for (int i = 0; i < 700; ++i) {
      const tulk_test::generated_commit c = gen.next();
      std::stringbuf sb;
      c.info.save(sb);
      const std::string record = std::move(sb).str() + c.delta;
      ASSERT_NO_FATAL_FAILURE(stage_file(listed, record)) << "commit " << i;
      ASSERT_NO_FATAL_FAILURE(stage_file(cleared, record)) << "commit " << i;
      if (--due > 0) continue;
      due = r.batches[++turn % r.batches.size()];
      ASSERT_TRUE(load_testing::commit(listed)) << "commit " << i;
      PRIV::of(cleared)._aux_full = true;
      ASSERT_TRUE(load_testing::commit(cleared)) << "commit " << i;
      const records a = records_of(listed), b = records_of(cleared);
      ASSERT_EQ(a, b) << "commit " << i << ", differing:" << differences(a, b);
      if (i % 3 != 0 || listed.lock_read()._nodes.empty()) continue;
      // Raise a node, or lower one raised before, in both.
      pick = pick * 6364136223846793005ull + 1442695040888963407ull;
      node_id n = 0;
      {
        auto v = listed.lock_read();
        auto it = v._nodes.begin();
        std::advance(it, static_cast<long>((pick >> 33) % v._nodes.size()));
        n = it->first;
      }
      ASSERT_NO_FATAL_FAILURE(toggle_raise(listed, n));
      PRIV::of(cleared)._aux_full = true;
      ASSERT_NO_FATAL_FAILURE(toggle_raise(cleared, n));
      const records ra = records_of(listed), rb = records_of(cleared);
      ASSERT_EQ(ra, rb) << "raise at commit " << i << ", differing:" << differences(ra, rb);
    }
  }
}

// Small changes redo the bookkeeping around what they touch; doing so again
// and again in one place lists each record once, so the lists never outgrow
// the model and force a whole-model search (a stall of a tenth of a second
// at 10^6 nodes every few dozen edits).
TEST(GraphBookkeepingClearing, RepeatedSmallChangesListEachRecordOnce) {
  tulk_test::repo_generator gen(5);
  edge_model m;
  for (int i = 0; i < 300; ++i) {
    const tulk_test::generated_commit c = gen.next();
    std::stringbuf sb;
    c.info.save(sb);
    ASSERT_NO_FATAL_FAILURE(stage_file(m, std::move(sb).str() + c.delta));
    ASSERT_TRUE(load_testing::commit(m));
  }
  node_id n = 0;
  {
    auto v = m.lock_read();
    ASSERT_FALSE(v._vertices.empty());
    n = v._vertices.begin()->first;
  }
  const PRIV& p = PRIV::of(m);
  for (int i = 0; i < 400; ++i) {
    ASSERT_NO_FATAL_FAILURE(toggle_raise(m, n));
    ASSERT_LE(p._aux_vertices.size(), p._vertices.size()) << "toggle " << i;
    ASSERT_LE(p._aux_edges.size(), p._edges.size()) << "toggle " << i;
    ASSERT_FALSE(p._aux_full) << "toggle " << i;
  }
}

}  // namespace
