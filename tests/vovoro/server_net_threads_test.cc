// Protocol sessions spread over several network threads of the real
// tulk-vovoro: many clients committing and catching up get right replies
// and the same history, and a stop with sessions open on every thread ends
// cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "model-testing.hh"
#include "server-fixture.hh"

namespace {

using namespace server_testing;
using model_testing::at;
using model_testing::edge;

constexpr int kClients = 24;

class NetThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TULK_NET_THREADS", "4", 1);
    std::vector<account> a{{"root", 0, "rootpw"}};
    for (int i = 0; i < kClients; ++i) a.push_back({"u" + std::to_string(i), 2, "pw" + std::to_string(i)});
    srv.write_tables(a, {{"brain", 1}});
    srv.start();
  }
  void TearDown() override { ::unsetenv("TULK_NET_THREADS"); }

  std::unique_ptr<client> open(int i) {
    return open_repo(srv.port, "u" + std::to_string(i), "pw" + std::to_string(i), "brain");
  }

  server_fixture srv;
};

// Each client commits chains of two nodes in a region of its own and loads
// every commit it lacks after each of its own. The replies number commits
// without gap, their node ids follow the commit order, and what each client
// loaded is what the history holds.
TEST_F(NetThreads, ClientsCommittingAndCatchingUpSeeOneHistory) {
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(open(i));

  struct acked {
    std::string user, delta;
    std::uint32_t nid0 = 0;
  };
  std::mutex mtx;
  std::map<std::uint64_t, acked> ok;          // by commit number
  std::map<std::uint64_t, std::string> seen;  // what the clients loaded
  bool loaded_differently = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Client i's k-th commit: a chain of two nodes in a region of its own.
  const auto chain = [](int i, int k) {
    const double x = 10000.0 * i + 10 * k;
    return edge{{}, {}, {at(x, 10, 10), at(x + 1, 10, 10)}};
  };
  const auto work = [&](int i) {
    client& c = *clients[i];
    for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
      const edge d = chain(i, k);
      const auto r = c.commit(d);
      ASSERT_NE(r.nid0, 0u) << "u" << i << " commit " << k << ": disjoint commits are all taken";
      {
        std::lock_guard lk(mtx);
        ok[r.id] = {"u" + std::to_string(i), encoded(d), static_cast<std::uint32_t>(r.nid0)};
      }
      if (c.history.body_count() >= r.id) continue;
      const auto got = c.catch_up(r.id);
      std::lock_guard lk(mtx);
      for (const record& rec : got) {
        const auto [it, fresh] = seen.try_emplace(rec.info.id, rec.delta);
        if (!fresh && it->second != rec.delta) loaded_differently = true;
      }
    }
  };
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      try {
        work(i);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "u" << i << ": " << e.what();
      }
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(loaded_differently);

  auto reader = open_repo(srv.port, "root", "rootpw", "brain");
  const std::uint64_t count = reader->select("brain");
  ASSERT_EQ(count, ok.size()) << "every stored commit was acknowledged once";
  tulk::commit_history none;
  const auto all = records_of(reader->get(reader->api.get_commits(reader->end, file_of(encoded(none)), count)).file);
  ASSERT_EQ(all.size(), count);
  std::uint32_t nid = 0;
  for (const auto& [id, a] : ok) {
    ASSERT_LT(id, count);
    EXPECT_EQ(all[id].info.id, id);
    EXPECT_EQ(all[id].info.who, a.user) << id;
    EXPECT_EQ(all[id].delta, a.delta) << id;
    EXPECT_EQ(a.nid0, nid + 1) << "commit " << id << " has the two node ids after the last one's";
    nid = a.nid0 + 1;
  }
  for (const auto& [id, delta] : seen) {
    ASSERT_LT(id, count);
    EXPECT_EQ(delta, all[id].delta) << id;
  }
  reader.reset();
  clients.clear();
  EXPECT_EQ(srv.stop(), 0);
}

// A gentle stop with logged-in sessions and sessions that never logged in
// on every network thread: the latter close at once, the former finish
// their work; the server ends with 0 once they leave, well before the
// grace a silent session gets.
TEST_F(NetThreads, GentleStopWithSessionsOpenOnEveryThread) {
  std::vector<std::unique_ptr<client>> working, anonymous;
  for (int i = 0; i < 8; ++i) {
    working.push_back(open(i));
    anonymous.push_back(std::make_unique<client>(srv.port));
  }
  const auto t0 = std::chrono::steady_clock::now();
  srv.proc->signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 8; ++i) {
    const auto r = working[i]->commit(edge{{}, {}, {at(100.0 * i, 1, 1), at(100.0 * i + 1, 1, 1)}});
    EXPECT_NE(r.nid0, 0u) << i;
  }
  for (auto& c : anonymous)
    EXPECT_FALSE(c->outcome(c->api.select(c->end, "brain")).has_value()) << "closed before logging in";
  working.clear();
  const auto status = srv.proc->wait(std::chrono::seconds(8));
  ASSERT_TRUE(status.has_value()) << "the server did not stop";
  EXPECT_EQ(*status, 0) << srv.proc->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

}  // namespace
