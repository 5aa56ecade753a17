// Group commit end to end: many clients committing at once against the real
// tulk-vovoro, and a kill -9 in the middle: what was acknowledged is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "model-testing.hh"
#include "server-fixture.hh"

namespace {

using namespace server_testing;
using model_testing::at;
using model_testing::edge;

constexpr int kClients = 64;

std::vector<account> accounts() {
  std::vector<account> a{{"root", 0, "rootpw"}};
  for (int i = 0; i < kClients; ++i) a.push_back({"u" + std::to_string(i), 2, "pw" + std::to_string(i)});
  return a;
}

std::unique_ptr<client> open(std::uint16_t port, const std::string& user, const std::string& pw) {
  auto c = std::make_unique<client>(port);
  c->login(user, pw);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!c->outcome(c->api.select(c->end, "brain")).has_value()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("repository not loaded");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return c;
}

// 64 clients commit disjoint chains and catch up after each of their own
// commits; the server is killed while they do. Every commit that got OK is
// in the restarted server's history with its bytes and committer, and the
// numbering has no gap.
TEST(GroupCommit, KillNineLosesNothingAcknowledged) {
  server_fixture srv;
  srv.write_tables(accounts(), {{"brain", 1}});
  srv.start();
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(open(srv.port, "u" + std::to_string(i), "pw" + std::to_string(i)));

  struct acked {
    std::string user, delta;
  };
  std::mutex mtx;
  std::map<std::uint64_t, acked> ok;  // by commit number
  std::atomic<bool> go{false};
  std::atomic<int> failed_before_kill{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      client& c = *clients[i];
      while (!go) std::this_thread::yield();
      try {
        for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
          const edge d{{}, {}, {at(10000.0 * i + 10 * k, 10, 10), at(10000.0 * i + 10 * k + 1, 10, 10)}};
          const auto r = c.commit(d);
          if (r.nid0 != 0) {
            std::lock_guard lk(mtx);
            ok[r.id] = {"u" + std::to_string(i), encoded(d)};
          }
          const std::uint64_t upto = r.nid0 != 0 ? r.id : r.upto;
          if (c.history.body_count() < upto) c.catch_up(upto);
        }
      } catch (const std::exception& e) {
        if (!killed) {
          ++failed_before_kill;
          ADD_FAILURE() << "u" << i << ": " << e.what();
        }
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  killed = true;
  srv.proc->signal(SIGKILL);
  for (auto& t : threads) t.join();
  clients.clear();
  srv.proc->wait();
  EXPECT_EQ(failed_before_kill, 0);
  ASSERT_GT(ok.size(), 0u);

  srv.start();
  auto reader = open(srv.port, "root", "rootpw");
  const std::uint64_t count = reader->select("brain");
  tulk::commit_history none;
  const auto all = records_of(reader->get(reader->api.get_commits(reader->end, file_of(encoded(none)), count)).file);
  ASSERT_EQ(all.size(), count);
  for (std::size_t n = 0; n < all.size(); ++n) EXPECT_EQ(all[n].info.id, n);
  for (const auto& [id, a] : ok) {
    ASSERT_LT(id, count) << "acknowledged commit " << id << " lost";
    EXPECT_EQ(all[id].info.who, a.user) << id;
    EXPECT_EQ(all[id].delta, a.delta) << id;
  }
  reader.reset();
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
