// The model's lock: pending writers go first, staging runs beside readers,
// and readers never see half a batch. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "graph-testing.hh"

namespace {

using namespace graph_testing;
using namespace std::chrono_literals;

// Stops the test program when the threads have not finished in time.
class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit)
      : _t([this, limit] {
          std::unique_lock l(_m);
          if (!_cv.wait_for(l, limit, [this] { return _done; })) {
            std::fputs("lock test: deadlock\n", stderr);
            std::abort();
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard l(_m);
      _done = true;
    }
    _cv.notify_all();
    _t.join();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _done = false;
  std::thread _t;
};

// Read under the gate; no lock is taken under it.
std::int32_t pending_writers(edge_model& m) {
  PRIV& p = PRIV::of(m);
  std::lock_guard g(p._gate);
  return p._pending_writers;
}

TEST(GraphLock, AReaderArrivingWhileAWriterIsPendingWaitsUntilItEnds) {
  watchdog dog(30s);
  edge_model m;
  std::atomic<int> step{0};
  std::atomic<bool> early_in{false}, early_go{false};
  int updater_ended_at = 0, late_reader_at = 0;
  std::thread early([&] {
    auto r = m.lock_read();
    early_in = true;
    while (!early_go) std::this_thread::sleep_for(1ms);
  });
  while (!early_in) std::this_thread::sleep_for(1ms);
  std::thread writer([&] {
    edge_model::updater up(m);
    step.fetch_add(1);
    std::this_thread::sleep_for(20ms);
    updater_ended_at = step.fetch_add(1) + 1;
  });
  while (pending_writers(m) == 0) std::this_thread::sleep_for(1ms);
  std::thread late([&] {
    auto r = m.lock_read();
    late_reader_at = step.fetch_add(1) + 1;
  });
  // The writer waits for the early reader, the late reader for the writer.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(step.load(), 0);
  early_go = true;
  early.join();
  writer.join();
  late.join();
  EXPECT_EQ(updater_ended_at, 2);
  EXPECT_EQ(late_reader_at, 3);
  EXPECT_EQ(pending_writers(m), 0);
}

// Batches of one three-node edge, a prop on its left end and a log line;
// a reader that saw a batch in part would count them differently.
TEST(GraphLock, FourLoadersEightReadersAndAnUpdaterNeverShowHalfABatch) {
  watchdog dog(60s);
  constexpr int loaders = 4, readers = 8, batches_each = 40;
  edge_model m;
  std::atomic<std::uint32_t> next_id{1};
  std::atomic<int> loaders_left{loaders};
  std::atomic<bool> done{false}, failed{false};
  std::atomic<long> checks{0};
  std::latch start(loaders + readers + 1);

  auto stage_batch = [&](PRIV& p) {
    const std::uint32_t a = next_id.fetch_add(3);
    const node_attr q = pt(a);
    if (!p.gen_vert({0, 0}, a, q) || !p.gen_vert({0, 0}, a + 2, q) ||
        !p.gen_edge(a, a + 2, {q, q, q}, {a, a + 1, a + 2}) || !p.stage_prop_add({a, "batch"}, "x"))
      failed = true;
    p._logs_d.push_back("batch");
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < loaders; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int b = 0; b < batches_each; ++b) {
        {
          edge_model::loader ld(m);
          stage_batch(PRIV::of(m));
        }
        std::this_thread::sleep_for(200us);
      }
      --loaders_left;
    });
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!done) {
        auto r = m.lock_read();
        const std::size_t logs = r._logs.size();
        if (r._edges.size() != logs || r._props.size() != logs || r._nodes.size() != 3 * logs ||
            r._vertices.size() != 2 * logs)
          failed = true;
        for (const auto& [id, e] : r._edges)
          if (!r._nodes.contains(e.nodes[1]) || !r._props.contains({e.left, "batch"})) failed = true;
        ++checks;
      }
    });
  int applied = 0;
  start.arrive_and_wait();
  for (bool last = false; !last;) {
    last = loaders_left == 0;
    edge_model::updater up(m);
    if (!up.apply()) failed = true;
    ++applied;
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_GT(applied, 2);
  EXPECT_GT(checks.load(), 0);
  auto r = m.lock_read();
  EXPECT_EQ(r._logs.size(), std::size_t{loaders * batches_each});
  EXPECT_EQ(r._edges.size(), std::size_t{loaders * batches_each});
}

// The thread that opens every updater may nest a read in a loader or a
// reader (the editor does on its GUI thread) while other threads load and
// read: no deadlock, and no lock cycle for ThreadSanitizer.
TEST(GraphLock, NestedReadsOnTheUpdatersThreadBesideLoadersAndReaders) {
  watchdog dog(60s);
  edge_model m;
  std::atomic<bool> done{false};
  std::latch start(3);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!done) {
      edge_model::loader ld(m);
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!done) {
      auto r = m.lock_read();
    }
  });
  start.arrive_and_wait();
  for (int i = 0; i < 200; ++i) {
    {
      edge_model::loader ld(m);
      auto nested = m.lock_read();
      EXPECT_EQ(&nested._nodes, &ld._nodes);
    }
    {
      auto r = m.lock_read();
      auto nested = m.lock_read();
      EXPECT_EQ(&nested._nodes, &r._nodes);
    }
    edge_model::updater up(m);
    EXPECT_TRUE(up.apply());
  }
  done = true;
  for (auto& t : threads) t.join();
}

}  // namespace
