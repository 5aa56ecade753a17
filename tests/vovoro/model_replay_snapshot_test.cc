// Snapshots after replay, pinned to the bytes an earlier build of the model
// produced for the same histories: changes to the tables and to replay must
// not change what clients receive.
//
// The hashes below were taken from the build before the flat tables. Nodes
// without links (edges of one node) came out in the walk order of its hash
// table, which no reader depends on; the pinned form lists them by id, as
// the model itself does now, and the rest of the bytes as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/model.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/old-repo.hh"
#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "testutil/snapshot-pin.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

struct pinned {
  std::size_t size;
  std::uint64_t hash;
};

void expect_pinned(const vovoro_model& m, const pinned& p) {
  const std::string snap = tulk_test::text_of(vovoro_model::helper(m).dump_state());
  const std::string canon = tulk_test::canonical_snapshot(snap);
  EXPECT_EQ(canon.size(), p.size);
  EXPECT_EQ(tulk_test::fnv1a(canon), p.hash) << tulk_test::fnv1a(canon);
}

TEST(ReplaySnapshot, GeneratedHistoryGivesThePinnedBytes) {
  tulk_test::TempDir tmp;
  tulk_test::write_generated_repo(tmp / "r.repo", 20240601, 20000, {.mean_chain = 22});
  const vovoro_model m((tmp / "r.repo").string());
  ASSERT_EQ(m.num_commits(), 20000u);
  expect_pinned(m, {3116465, 4376188803403816573ull});
}

TEST(ReplaySnapshot, UpgradedArchiveGivesThePinnedBytes) {
  tulk_test::TempDir tmp;
  tulk_test::repo_generator gen(11, {.mean_chain = 4, .current_reset = false});
  std::vector<tulk_test::old_commit> old;
  for (int i = 0; i < 3000; ++i) {
    auto c = gen.next();
    old.push_back({c.info.id, c.info.who, c.info.when, c.info.nid0, static_cast<std::uint16_t>(c.info.type), c.delta});
  }
  tulk_test::write_old_repo(tmp / "old", old);
  const auto r = tulk_test::run_child(tulk_test::build_dir() + "/bin/tulk-repo-upgrade",
                                      {(tmp / "old").string(), (tmp / "up.repo").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const vovoro_model m((tmp / "up.repo").string());
  ASSERT_EQ(m.num_commits(), 3000u);
  expect_pinned(m, {109997, 16011046527878568515ull});
}

}  // namespace
