// The commit queue with callers that store their own commits when it is
// idle: one group at a time, whoever stores it.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model-testing.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/commit-queue.hh"

namespace {

using namespace model_testing;

template <class K>
vovoro_model::group_entry entry(const tulk::delta<K>& d, std::uint32_t holds = 0) {
  return {K::value, payload(d), "ann", holding(holds), {}};
}

// A chain of its own far from every other: it never collides.
edge lane_chain(int lane, int k) {
  const double x = lane * 10000.0 + k * 20.0;
  return edge{{}, {}, {at(x, 1, 1), at(x + 1, 1, 1)}};
}

// On an idle queue the caller's thread stores the commit, with the verdict
// a queued commit would get.
TEST(CommitQueue, IdleQueueStoresOnTheCallersThread) {
  tulk_test::TempDir tmp;
  auto model = std::make_shared<vovoro_model>((tmp / "q.repo").string());
  tulk::commit_queue q(model);
  struct {
    const char* what;
    vovoro_model::group_entry e;
    V verdict;
    std::uint32_t commits_after;
  } cases[] = {
      {"a new chain", entry(lane_chain(0, 0)), V::ok, 1},
      {"an empty text", entry(prop{{}, at(5, 5, 5), ""}, 1), V::refused, 1},
      {"where commit 0 acts, unseen", entry(lane_chain(0, 0)), V::retry, 1},
      {"the next chain", entry(lane_chain(0, 1), 1), V::ok, 2},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(q.commit_if_idle(c.e)) << c.what;
    EXPECT_EQ(c.e.result.v, c.verdict) << c.what << ": " << c.e.result.message;
    EXPECT_EQ(model->num_commits(), c.commits_after) << c.what;
  }
}

// Threads that commit in a row, each storing its own commit when the queue
// is idle and queueing it otherwise: every commit is stored once, the
// numbers have no gap, and the archive replays to the same model.
TEST(CommitQueue, OwnAndQueuedCommitsTakeTurns) {
  constexpr int kThreads = 4, kEach = 60;
  tulk_test::TempDir tmp;
  const auto path = (tmp / "q.repo").string();
  auto model = std::make_shared<vovoro_model>(std::string(path));
  std::vector<std::vector<vovoro_model::commit_result>> results(kThreads);
  std::vector<int> own(kThreads, 0);
  {
    tulk::commit_queue q(model);
    boost::asio::thread_pool waiter(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          vovoro_model::group_entry e = entry(lane_chain(t, k));
          if (q.commit_if_idle(e)) {
            ++own[t];
            results[t].push_back(std::move(e.result));
            continue;
          }
          std::promise<tulk::likely<vovoro_model::commit_result>> done;
          q.submit(std::move(e), {}).async_wait(waiter.get_executor(), [&](tulk::likely<vovoro_model::commit_result>&& r) {
            done.set_value(std::move(r));
          });
          tulk::likely<vovoro_model::commit_result> r = done.get_future().get();
          ASSERT_TRUE(r.has_value());
          results[t].push_back(std::move(r).get());
        }
      });
    for (auto& th : threads) th.join();
  }
  std::set<std::uint64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), std::size_t(kEach));
    for (const auto& r : results[t]) {
      EXPECT_EQ(r.v, V::ok) << r.message;
      EXPECT_TRUE(ids.insert(r.id).second) << "commit number " << r.id << " given twice";
    }
  }
  EXPECT_EQ(model->num_commits(), std::uint32_t(kThreads * kEach));
  EXPECT_EQ(*ids.rbegin(), std::uint64_t(kThreads * kEach - 1));
  int stored_here = 0;
  for (int n : own) stored_here += n;
  EXPECT_GT(stored_here, 0);
  const auto contents = model->contents();
  model.reset();
  vovoro_model again{std::string(path)};
  EXPECT_EQ(again.contents(), contents);
}

}  // namespace
