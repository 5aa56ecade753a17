// Admission of live commits: the spatial check against the commits a client
// lacks, the kept records, numbering under concurrency, and failures to
// store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/archive.hh"
#include "model-testing.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using namespace model_testing;
using tulk::delta;

constexpr double P = 100;  // where the new commits act
constexpr double F = 1e6;  // far out, where floats are 1/16 apart

// What one commit touches: a point, a short segment, or nothing.
struct touch {
  enum { point, segment, nothing } kind = point;
  double x = 0, y = 0;
};

// With y left at P and z fixed at P, points differ in x alone, so pt(P) and pt(P + 3) are exactly
// 3 apart.
touch pt(double x, double y = P) { return {touch::point, x, y}; }
touch seg(double x, double y) { return {touch::segment, x, y}; }
const touch none{touch::nothing};

// A commit that touches t: a new node with a property, a new chain of two
// nodes one unit long, or an empty proofreading.
vovoro_model::commit_result commit_at(vovoro_model& m, const touch& t, const tulk::commit_history& h) {
  switch (t.kind) {
    case touch::point: return m.commit(tulk::delta_type::add_prop_, payload(prop{{}, at(t.x, t.y, P), "a"}), "ann", h);
    case touch::segment:
      return m.commit(tulk::delta_type::add_edge_, payload(edge{{}, {}, {at(t.x, t.y, P), at(t.x + 1, t.y, P)}}), "ann",
                      h);
    // Leaves the switch for the empty proofreading below, which names no node and so gives the
    // spatial check no place to compare.
    case touch::nothing: break;
  }
  return m.commit(tulk::delta_type::proofread_, payload(proof{}), "ann", h);
}

// A commit to a repository that has none takes commit 0 and node 1.
void expect_first_commit(vovoro_model& m) {
  const auto r = commit_now(m, prop{{}, at(1, 1, 1), "a"});
  EXPECT_EQ(r.v, V::ok) << r.message;
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(r.nid, 1u);
}

tulk::commit_history history(std::uint32_t body, std::vector<std::uint32_t> tail = {}) {
  tulk::commit_history h = holding(body);
  // add_tail gets the numbers in ascending order however the caller lists them; tail is a copy, so
  // the caller's list keeps its order.
  std::sort(tail.begin(), tail.end());
  for (std::uint32_t t : tail) h.add_tail(t);
  return h;
}

struct spatial_case {
  const char* name;
  std::vector<touch> stored;  // commits 0, 1, ... made by up-to-date clients
  std::uint32_t body;
  std::vector<std::uint32_t> tail;
  touch next;
  V verdict;
  // One past the newest unseen commit that could not be ruled out by its box, or 0 when there is
  // none. It is set for ok as well as retry: an unseen commit 1 whose box overlaps gives 2, even
  // if its points turn out to be far enough away.
  std::uint64_t n;
};

// The rows pin two stages. Boxes of two points meet up to 10 units apart, inclusive: P + 10 counts
// as overlapping, P + 11 does not. Where boxes meet, the exact distance decides: points 0.9 apart
// must retry and 1.1 apart may pass, while segments still conflict at 2 and pass at 8. A commit
// without a place, on either side, cannot be ruled out, so a lagging client has to retry.
TEST(Admit, SpatialCheckAgainstTheCommitsTheClientLacks) {
  const std::vector<touch> six_near = {pt(P), pt(P), pt(P), pt(P), pt(P), pt(P)};
  auto with = [](std::vector<touch> v, std::initializer_list<touch> more) {
    v.insert(v.end(), more);
    return v;
  };
  // In the second row nine commits are stored and the client holds 0 to 5 and 8. Of the two it
  // lacks, 7 is 500 away and drops out; 6 is 3 away, so its box overlaps but its point does not
  // conflict. The verdict is ok with n = 6 + 1 = 7, and the near commit 8 is skipped because the
  // client has it.
  const spatial_case cases[] = {
      {"up to date, everything near", {pt(P), pt(P), pt(P)}, 3, {}, pt(P), V::ok, 0},
      {"tail and body skip; 7 disjoint, 6 overlapping",
       with(six_near, {pt(P + 3), pt(P + 500), pt(P)}), 6, {8}, pt(P), V::ok, 7},
      {"near point unseen", {pt(P)}, 0, {}, pt(P), V::retry, 1},
      {"near below a disjoint one", {pt(P + 500), pt(P), pt(P + 900)}, 0, {}, pt(P), V::retry, 2},
      {"overlapping newer than the near one", {pt(P), pt(P + 3)}, 0, {}, pt(P), V::retry, 2},
      {"disjoint boxes", {pt(P + 11)}, 0, {}, pt(P), V::ok, 0},
      {"boxes touch, points far", {pt(P + 10)}, 0, {}, pt(P), V::ok, 1},
      {"points 0.9 apart", {pt(P + 0.9)}, 0, {}, pt(P), V::retry, 1},
      {"points 1.1 apart", {pt(P + 1.1)}, 0, {}, pt(P), V::ok, 1},
      {"segments 8 apart, boxes overlap", {seg(P, P + 8)}, 0, {}, seg(P, P), V::ok, 1},
      {"segments 2 apart", {seg(P, P + 2)}, 0, {}, seg(P, P), V::retry, 1},
      {"empty record, lagging", {pt(P + 500), pt(P + 900)}, 1, {}, none, V::retry, 2},
      {"empty record, up to date", {pt(P + 500)}, 1, {}, none, V::ok, 0},
      {"unseen commit without record", {none, pt(P + 500)}, 0, {}, pt(P), V::retry, 1},
      // Far out, single precision cannot tell these boxes apart: the
      // outcome is still the exact one.
      {"boxes 1/64 apart far out", {pt(F + 10 + 1.0 / 64)}, 0, {}, pt(F), V::ok, 0},
      {"boxes overlap by 1/64 far out", {pt(F + 10 - 1.0 / 64)}, 0, {}, pt(F), V::ok, 1},
  };
  for (const auto& c : cases) {
    tulk_test::TempDir tmp;
    vovoro_model m((tmp / "s.repo").string(), {.sync = false});
    // Each stored commit claims the full history, so there is nothing unseen to conflict with and
    // even points at the same place are admitted.
    for (const touch& t : c.stored) ASSERT_EQ(commit_at(m, t, holding(m.num_commits())).v, V::ok) << c.name;
    const auto before = m.contents();
    const auto r = commit_at(m, c.next, history(c.body, c.tail));
    EXPECT_EQ(r.v, c.verdict) << c.name;
    EXPECT_EQ(r.n, c.n) << c.name;
    if (r.v == V::ok) {
      EXPECT_EQ(r.id, c.stored.size()) << c.name;
      // The node id returned is the next free one even when the commit adds no node, as in the
      // up-to-date empty record.
      EXPECT_EQ(r.nid, before.last_nid + 1) << c.name;
    } else {
      EXPECT_EQ(m.contents(), before) << c.name;
    }
  }
}

TEST(Admit, RetryLeavesNoTraceAndItsRecordIsReplaced) {
  tulk_test::TempDir tmp;
  vovoro_model m((tmp / "r.repo").string(), {.sync = false});
  ASSERT_EQ(commit_at(m, pt(P), holding(0)).v, V::ok);
  // A lagging client near commit 0 must retry...
  const auto retry = commit_at(m, pt(P), history(0));
  ASSERT_EQ(retry.v, V::retry);
  // ...and the next commit, far away, takes the same id and node id.
  const auto far = commit_at(m, pt(P + 500), holding(1));
  // Had the retried attempt used up its numbers, this commit would get id 2 and node 3.
  ASSERT_EQ(far.v, V::ok);
  EXPECT_EQ(far.id, 1u);
  EXPECT_EQ(far.nid, 2u);
  // Commit 1's record is the far one: a client holding commit 0 only may
  // act near commit 0's place again.
  const auto again = commit_at(m, pt(P + 0.5), history(1));
  // The client lacks commit 1 alone. If the retried attempt's record at P were still filed under
  // that number, a point 0.5 away would have to retry.
  EXPECT_EQ(again.v, V::ok);
  EXPECT_EQ(again.n, 0u);
}

TEST(Admit, ClientOlderThanTheLoadMustCatchUp) {
  tulk_test::TempDir tmp;
  const auto path = (tmp / "l.repo").string();
  {
    vovoro_model m(std::string(path), {.sync = false});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(commit_at(m, pt(P + 100 * i), holding(m.num_commits())).v, V::ok);
  }
  // The block above has closed the first model before the same file is opened again. Spatial
  // records are not rebuilt from the archive, so commits 0 to 2 now count as possible conflicts
  // for a client that lacks one of them.
  vovoro_model m(std::string(path), {.sync = false});
  // The place is 799 units from the nearest stored point, so distance is not the reason for the
  // retry; n = 3 asks for all that was loaded, and a client holding 3 passes.
  const auto r = commit_at(m, pt(P + 999), history(1));
  EXPECT_EQ(r.v, V::retry);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(commit_at(m, pt(P + 999), history(3)).v, V::ok);
}

TEST(Admit, KeptRecordsDropFrom32001To8001) {
  tulk_test::TempDir tmp;
  vovoro_model m((tmp / "k.repo").string(), {.sync = false});
  // The bound is inclusive, which makes 32001 commits. They lie on a grid 20 units wide, more than
  // the 10 at which boxes of points meet.
  for (std::uint32_t i = 0; i <= 32000; ++i)
    ASSERT_EQ(commit_at(m, pt(20.0 * (i % 1000), 20.0 * (i / 1000)), holding(i)).v, V::ok);
  testing::internal::CaptureStderr();
  // This commit, number 32001, sets off the trimming. The message gives the count of records
  // before it; afterwards 32001 - 24001 + 1 = 8001 remain.
  ASSERT_EQ(commit_at(m, pt(-500), holding(32001)).v, V::ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "spatinfo: resize 32001\n");
  // Records of commits 24001 .. 32001 remain.
  const auto old = commit_at(m, pt(-900), history(24000));
  EXPECT_EQ(old.v, V::retry);
  EXPECT_EQ(old.n, 24001u);
  const auto kept = commit_at(m, pt(-900), history(24001));
  EXPECT_EQ(kept.v, V::ok);
  EXPECT_EQ(kept.n, 0u);
}

TEST(Admit, RefusalInAnEmptyRepositoryStoresNothing) {
  tulk_test::TempDir tmp;
  vovoro_model m((tmp / "e.repo").string());
  // Node 1 does not exist yet, so the change is refused on its content, not for a conflict; that
  // is why n is 0 and no number is used up.
  const auto r = commit_now(m, delta<tulk::chg_prop_>{1, "a=b"});
  EXPECT_EQ(r.v, V::refused);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(m.num_commits(), 0u);
  EXPECT_FALSE(m.get_commit(0));
  expect_first_commit(m);
}

TEST(Admit, ModifierStepByStep) {
  tulk_test::TempDir tmp;
  vovoro_model m((tmp / "m.repo").string());
  {
    // Each modifier lives in its own block, so it is gone before the next one starts and before
    // the model's contents are read.
    vovoro_model::modifier mod(m, tulk::delta_type::chg_prop_, payload(delta<tulk::chg_prop_>{1, "a"}));
    const auto p = mod.prepare();
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.count, 0u);
  }
  {
    // Accepted, then dropped without apply: discarded.
    vovoro_model::modifier mod(m, tulk::delta_type::add_prop_, payload(prop{{}, at(1, 1, 1), "a"}));
    EXPECT_TRUE(mod.prepare().accepted);
  }
  EXPECT_TRUE(m.contents().nodes.empty());
  {
    vovoro_model::modifier mod(m, tulk::delta_type::add_prop_, payload(prop{{}, at(1, 1, 1), "a"}));
    ASSERT_TRUE(mod.prepare().accepted);
    const auto r = mod.apply("bob", holding(0));
    // The 1 is the new node's id; the commit number and n are both 0. That the node id is still 1
    // shows the dropped modifier above gave its id back.
    EXPECT_EQ(r, (vovoro_model::commit_result{V::ok, 1, 0, 0, {}}));
  }
  EXPECT_EQ(m.num_commits(), 1u);
  EXPECT_EQ(m.last_nid(), 1u);
}

TEST(Admit, FailureToStoreIsAnErrorAndChangesNothing) {
  tulk_test::TempDir tmp;
  const auto path = (tmp / "ro.repo").string();
  {
    // The read-only model needs an existing archive, so a writable one creates it and is closed
    // first.
    vovoro_model m{std::string(path)};
    ASSERT_EQ(commit_now(m, prop{{}, at(1, 1, 1), "a"}).v, V::ok);
  }
  vovoro_model ro(std::string(path), {.read_only = true});
  const auto before = ro.contents();
  testing::internal::CaptureStderr();
  const auto r = commit_now(ro, prop{{}, at(2, 2, 2), "b"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.v, V::error);
  // rfind with position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(r.message.rfind("failed to open file: ", 0), 0u) << r.message;
  EXPECT_NE(err.find("failed to store commit 1 of " + path + ": failed to open file"), std::string::npos) << err;
  EXPECT_EQ(ro.contents(), before);

  // A map too small for the commit.
  vovoro_model tiny((tmp / "tiny.repo").string(), {.map_size = 1 << 20});
  edge big{{}, {}, {}};
  // A map of 1 MiB leaves about 5 bytes for each of the 200000 nodes, too little for their
  // coordinates.
  for (int i = 0; i < 200000; ++i) big.nodes.push_back(at(i * 7.0, i * 3.0, i * 5.0));
  testing::internal::CaptureStderr();
  const auto full = commit_now(tiny, big);
  // The text is not needed, but this call also ends the capture; without it stderr would stay
  // redirected.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(full.v, V::error);
  EXPECT_NE(full.message.find("the archive is full"), std::string::npos) << full.message;
  EXPECT_EQ(tiny.num_commits(), 0u);
  EXPECT_TRUE(tiny.contents().nodes.empty());
  expect_first_commit(tiny);
}

// Eight clients commit at once; pairs of them work in the same place, so
// some must retry. Every admitted commit gets its own number and node
// ids, and the archive replays to the same model.
TEST(Admit, EightThreadsCommitting) {
  tulk_test::TempDir tmp;
  const auto path = (tmp / "c.repo").string();
  struct admitted {
    std::uint64_t id;
    std::uint32_t nid;
    std::uint32_t new_nodes;
    tulk::delta_type kind;
    std::string who, bytes;
  };
  std::mutex mtx;
  std::vector<admitted> log;
  std::atomic<int> retries{0};
  auto m = std::make_unique<vovoro_model>(std::string(path));
  const auto client = [&](int t) {
    const std::string who = "user" + std::to_string(t);
    std::vector<std::uint32_t> mine, unexamined;
    // Clients 2k and 2k + 1 share an x0, and their chains run at y = 0 and y = 1, near enough to
    // conflict. Pairs are 1000 apart while a chain ends at x0 + 21 at most, so different pairs do
    // not meet.
    const double x0 = 1000.0 * (t / 2);
    for (int k = 0; k < 150; ++k) {
      // Encoded once, outside the retry loop, so that a retried commit sends the same bytes that
      // are later compared with the archive.
      std::string bytes;
      tulk::delta_type kind;
      std::uint32_t new_nodes = 0;
      if (k % 5 == 3 && !unexamined.empty()) {
        kind = tulk::delta_type::proofread_;
        bytes = encoded(proof{{unexamined.back()}});
      } else if (k % 5 == 4 && !mine.empty()) {
        kind = tulk::delta_type::add_prop_;
        bytes = encoded(prop{{mine[static_cast<std::size_t>(k) % mine.size()], 0}, {}, "k" + std::to_string(k)});
      } else {
        kind = tulk::delta_type::add_edge_;
        edge e{{}, {}, {}};
        new_nodes = 2 + k % 3;
        for (std::uint32_t i = 0; i < new_nodes; ++i) e.nodes.push_back(at(x0 + (k % 10) * 2.0 + i, t % 2, 0));
        bytes = encoded(e);
      }
      for (;;) {
        // The history is read anew on each try, so a retry counts as having caught up. Another
        // thread may commit between num_commits and commit, and that gap is where retries come
        // from.
        const auto r = m->commit(kind, bytes_file(bytes), who, holding(m->num_commits()));
        if (r.v == V::retry) {
          ++retries;
          continue;
        }
        // A failed ASSERT leaves this client's lambda, not the test; the log then falls short of 8
        // * 150 entries and the size check after the joins reports it.
        ASSERT_EQ(r.v, V::ok) << r.message;
        for (std::uint32_t i = 0; i < new_nodes; ++i) {
          mine.push_back(r.nid + i);
          unexamined.push_back(r.nid + i);
        }
        // A proofreading adds no nodes, so the last entry is still the one it named.
        if (kind == tulk::delta_type::proofread_) unexamined.pop_back();
        std::lock_guard lock(mtx);
        log.push_back({r.id, r.nid, new_nodes, kind, who, bytes});
        break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(client, t);
  for (auto& th : threads) th.join();

  ASSERT_EQ(log.size(), 8u * 150);
  // Threads append after commit has returned, so the log's order can differ from the order of the
  // commit numbers.
  std::sort(log.begin(), log.end(), [](const admitted& a, const admitted& b) { return a.id < b.id; });
  std::uint32_t next_nid = 1;
  for (std::size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i].id, i);
    // Commits that add no nodes carry the next free id too, so the running sum holds for all three
    // kinds.
    ASSERT_EQ(log[i].nid, next_nid) << "commit " << i;
    next_nid += log[i].new_nodes;
    // The stored record: the header as returned, then the client's bytes.
    auto sb = m->get_commit(static_cast<std::uint32_t>(i));
    ASSERT_TRUE(sb);
    tulk::commit_info info;
    ASSERT_TRUE(info.load(*sb));
    EXPECT_EQ(info.id, i);
    EXPECT_EQ(info.nid0, log[i].nid);
    EXPECT_EQ(info.who, log[i].who);
    EXPECT_EQ(info.type, log[i].kind);
    std::string rest;
    // load has consumed the header, so what is left in the buffer is the client's payload. c is an
    // int so that a 0xff byte is not taken for EOF.
    for (int c; (c = sb->sbumpc()) != EOF;) rest += static_cast<char>(c);
    EXPECT_EQ(rest, log[i].bytes);
  }
  EXPECT_EQ(m->last_nid(), next_nid - 1);
  const auto live = m->contents();
  // The contents are copied first, then the model is destroyed, so that the archive is closed
  // before the replay opens it.
  m.reset();
  vovoro_model replayed{std::string(path)};
  EXPECT_EQ(replayed.contents(), live);
  // Printed, not checked: how many retries occur depends on how the threads are scheduled.
  std::printf("retries: %d\n", retries.load());
}

}  // namespace
