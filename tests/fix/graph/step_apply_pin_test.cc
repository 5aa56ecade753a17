// Generated histories committed in steps of several sizes end in the very
// model an earlier build made of them: the same snapshot bytes, edge ids,
// node positions, records and free ids (pinned digests). A step commits
// what many records staged against edges the steps before committed, so
// the rows cover copies, splits, cuts and merges of committed edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "graph-testing.hh"
#include "load-testing.hh"
#include "model-digest.hh"
#include "testutil/repo-gen.hh"

namespace {

struct replay_row {
  const char* name;
  std::uint64_t seed;
  int commits;
  int step;  // records per commit step; 0: one step at the end, -1: 1, 2, ... 37, 1, ...
  std::uint64_t digest;
};

std::uint64_t replay(const replay_row& row) {
  tulk_test::repo_generator gen(row.seed, {.ends_on_own_nodes = false});
  tulk::edge_model m;
  int step = row.step < 0 ? 1 : row.step, since = 0;
  for (int i = 0; i < row.commits; ++i) {
    const tulk_test::generated_commit c = gen.next();
    std::stringbuf sb;
    c.info.save(sb);
    {
      tulk::edge_model::loader l(m);
      if (!l.load_file(tulk_test::file_of(std::move(sb).str() + c.delta)))
        throw std::runtime_error("commit " + std::to_string(i) + " refused");
    }
    if (step > 0 && ++since == step) {
      if (!load_testing::commit(m)) throw std::runtime_error("step at commit " + std::to_string(i) + " refused");
      since = 0;
      if (row.step < 0) step = step % 37 + 1;
    }
  }
  if (!load_testing::commit(m)) throw std::runtime_error("last step refused");
  graph_testing::expect_consistent(m);
  return graph_testing::model_digest(m, row.commits);
}

TEST(StepApplyPin, StepWiseCommitsBuildThePinnedModel) {
  const replay_row rows[] = {
      {"every record", 5, 1500, 1, 0x25886d0810581b8b},
      {"every 7 records", 1, 3000, 7, 0xe74bedd81d7e2db4},
      {"steps of 1 to 37 records", 8, 3000, -1, 0x84ab6f907335ee39},
      {"every 100 records", 5, 6000, 100, 0x15dd8c2836b538d1},
      {"every 1000 records", 2, 12000, 1000, 0xb5a83bdfe94c6125},
      {"one step", 5, 6000, 0, 0x5031ad128714f157},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t got = replay(row);
    EXPECT_EQ(got, row.digest) << std::hex << "0x" << got;
  }
}

}  // namespace
