// Group commit in the repository model: a group is admitted in order and
// stored in one transaction, or, when storing fails, not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-testing.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/temp-dir.hh"

namespace {

using namespace model_testing;
using V = vovoro_model::verdict;

template <class K>
vovoro_model::group_entry entry(const tulk::delta<K>& d, std::uint32_t holds, std::string who = "ann") {
  return {K::value, payload(d), std::move(who), holding(holds), {}};
}

// Accepted, refused and colliding commits in one group: the accepted ones
// get consecutive numbers, the others change nothing, and the archive
// replays to the same model.
TEST(GroupCommit, AdmitsInOrderAndStoresTheAccepted) {
  tulk_test::TempDir tmp;
  const auto path = (tmp / "g.repo").string();
  vovoro_model m{std::string(path)};
  std::vector<vovoro_model::group_entry> g;
  g.push_back(entry(edge{{}, {}, {at(1, 1, 1), at(2, 1, 1)}}, 0));
  g.push_back(entry(prop{{}, at(5, 5, 5), ""}, 0));                     // an empty text: refused
  g.push_back(entry(edge{{}, {}, {at(100, 1, 1), at(101, 1, 1)}}, 0, "bob"));
  g.push_back(entry(edge{{}, {}, {at(1, 1, 1), at(2, 1, 1)}}, 0));      // where commit 0 acts, unseen
  m.commit_group(g);
  EXPECT_EQ(g[0].result.v, V::ok);
  EXPECT_EQ(g[0].result.id, 0u);
  EXPECT_EQ(g[1].result.v, V::refused);
  EXPECT_EQ(g[2].result.v, V::ok);
  EXPECT_EQ(g[2].result.id, 1u);
  EXPECT_EQ(g[3].result.v, V::retry);
  EXPECT_EQ(m.num_commits(), 2u);
  ASSERT_TRUE(m.get_commit(1));
  EXPECT_FALSE(m.get_commit(2));
  const auto before = m.contents();
  // A lone commit after the group continues the numbering.
  EXPECT_EQ(commit_now(m, edge{{}, {}, {at(300, 1, 1), at(301, 1, 1)}}).id, 2u);
  const auto after = m.contents();
  EXPECT_NE(after, before);
  vovoro_model again{std::string(path)};
  EXPECT_EQ(again.contents(), after);
}

// A record that does not fit the archive spoils its group: every commit of
// it is answered with the error and nothing of it is stored; the model,
// which already held the first one, is replayed from the archive and takes
// further commits, numbered on from the stored ones.
TEST(GroupCommit, AFailedGroupStoresNothingAndCommitsGoOn) {
  tulk_test::TempDir tmp;
  const auto path = (tmp / "tiny.repo").string();
  vovoro_model::contents_t stored;
  std::string live_snap;
  {
    vovoro_model m(std::string(path), {.map_size = 1 << 20});
    ASSERT_EQ(commit_now(m, edge{{}, {}, {at(1, 1, 1), at(2, 1, 1)}}).v, V::ok);
    stored = m.contents();
    // A snapshot before: later ones follow the commits from its copy.
    const std::string snap = tulk_test::text_of(vovoro_model::helper(m).dump_state());
    edge big{{}, {}, {}};
    for (int i = 0; i < 200000; ++i) big.nodes.push_back(at(i * 7.0 + 1000, i * 3.0, i * 5.0));
    std::vector<vovoro_model::group_entry> g;
    g.push_back(entry(edge{{}, {}, {at(-100, 1, 1), at(-101, 1, 1)}}, 1));
    g.push_back(entry(big, 1));
    g.push_back(entry(edge{{}, {}, {at(-300, 1, 1), at(-301, 1, 1)}}, 1));
    testing::internal::CaptureStderr();
    m.commit_group(g);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto& e : g) EXPECT_EQ(e.result.v, V::error) << e.result.message;
    EXPECT_NE(g[1].result.message.find("the archive is full"), std::string::npos) << g[1].result.message;
    EXPECT_EQ(g[0].result.message, g[1].result.message);
    EXPECT_NE(err.find("failed to store 1 commits of " + path), std::string::npos) << err;
    EXPECT_NE(err.find("replaying the stored ones"), std::string::npos) << err;
    EXPECT_EQ(m.num_commits(), 1u);
    EXPECT_FALSE(m.get_commit(1));
    EXPECT_EQ(m.contents(), stored);
    // The snapshot after the failure is the one before.
    EXPECT_EQ(tulk_test::text_of(vovoro_model::helper(m).dump_state()), snap);
    // The next commits get the numbers and node ids of the failed ones.
    const auto later = commit_now(m, edge{{}, {}, {at(-500, 1, 1), at(-501, 1, 1)}});
    EXPECT_EQ(later.v, V::ok) << later.message;
    EXPECT_EQ(later.id, 1u);
    EXPECT_EQ(later.nid, 3u);
    std::vector<vovoro_model::group_entry> g2;
    g2.push_back(entry(edge{{}, {}, {at(-700, 1, 1), at(-701, 1, 1)}}, 2));
    g2.push_back(entry(edge{{}, {}, {at(-900, 1, 1), at(-901, 1, 1)}}, 2, "bob"));
    m.commit_group(g2);
    EXPECT_EQ(g2[0].result.v, V::ok);
    EXPECT_EQ(g2[1].result.id, 3u);
    stored = m.contents();
    live_snap = tulk_test::text_of(vovoro_model::helper(m).dump_state());
  }
  vovoro_model again(std::string(path), {.map_size = 1 << 20});
  EXPECT_EQ(again.contents(), stored);
  EXPECT_EQ(tulk_test::text_of(vovoro_model::helper(again).dump_state()), live_snap);
}

// A lone commit that cannot be stored leaves the model as it was, without
// a replay.
TEST(GroupCommit, ALoneCommitThatFailsChangesNothing) {
  tulk_test::TempDir tmp;
  const auto path = (tmp / "tiny.repo").string();
  vovoro_model m(std::string(path), {.map_size = 1 << 20});
  ASSERT_EQ(commit_now(m, edge{{}, {}, {at(1, 1, 1), at(2, 1, 1)}}).v, V::ok);
  const auto stored = m.contents();
  edge big{{}, {}, {}};
  for (int i = 0; i < 200000; ++i) big.nodes.push_back(at(i * 7.0 + 1000, i * 3.0, i * 5.0));
  std::vector<vovoro_model::group_entry> g;
  g.push_back(entry(big, 1));
  testing::internal::CaptureStderr();
  m.commit_group(g);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g[0].result.v, V::error);
  EXPECT_EQ(err.find("replaying"), std::string::npos) << err;
  EXPECT_EQ(m.contents(), stored);
  EXPECT_EQ(commit_now(m, edge{{}, {}, {at(-5, 1, 1), at(-6, 1, 1)}}).id, 1u);
}

}  // namespace
