// Commits end to end: clients built on tulk::vivev_api against the real
// tulk-vovoro on loopback TLS, with real repository archives.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "model-testing.hh"
#include "server-fixture.hh"
#include "testutil/repo-gen.hh"
#include "testutil/wire-client.hh"

namespace {

using namespace server_testing;
using model_testing::at;
using model_testing::edge;
using model_testing::proof;
using model_testing::prop;
using tulk_test::read_wire_reply;
using tulk_test::wire_request;

constexpr double P = 1000;  // where the colliding commits act

// A chain of two new nodes at (x, y).
edge chain_at(double x, double y = P) { return edge{{}, {}, {at(x, y, P), at(x + 1, y, P)}}; }

bool accepted(const tulk::vivev_api::commit_result& r) { return r.nid0 != 0; }
bool retry(const tulk::vivev_api::commit_result& r) { return r.nid0 == 0 && r.id == 1; }

// The model the records build, as a client replaying them would have it.
model_view replayed(const std::vector<record>& records) {
  vovoro_model m;
  for (const record& r : records) {
    std::stringbuf sb(r.delta);
    m.xxx_prepare(r.info, sb);
    m.xxx_apply();
  }
  vovoro_model::helper h(m);
  model_view v = view_of(h.dump_state());
  v.commits = static_cast<std::uint32_t>(records.size());  // playback does not count them
  return v;
}

class ServerCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.write_tables({{"root", 0, "rootpw"}, {"ann", 2, "annpw"}, {"bob", 2, "bobpw"}}, {{"brain", 1}});
  }

  // A client logged in that has selected repo once it is loaded; the
  // repository's commit count.
  std::unique_ptr<client> open(const std::string& user, const std::string& repo, std::uint64_t* count = nullptr) {
    return server_testing::open_repo(srv.port, user, user + "pw", repo, count);
  }

  // A raw protocol connection on which ann has selected brain (of count
  // commits); null when that failed.
  std::shared_ptr<tulk::connection::tls_stream> ann_on_the_wire(boost::asio::io_context& io,
                                                                boost::asio::ssl::context& ctx, int count) {
    auto s = tulk_test::wire_connect(io, ctx, srv.port);
    if (!s) return s;
    tulk_test::raw_write(io, *s, wire_request("LOGIN ann:annpw") + wire_request("SELECT brain"));
    const bool ok = read_wire_reply(io, *s).line == "OK 2:ann" &&
                    read_wire_reply(io, *s).line == "OK 2:1:" + std::to_string(count) + "::brain";
    return ok ? s : nullptr;
  }

  server_fixture srv;
};

TEST_F(ServerCommit, CollidingClientRetriesCatchesUpAndCommits) {
  srv.start();
  auto a = open("ann", "brain");
  auto b = open("bob", "brain");

  const auto first = a->commit(chain_at(P));
  ASSERT_TRUE(accepted(first));
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(first.nid0, 1u);

  // b has not seen commit 0, which is where it acts.
  const auto collided = b->commit(chain_at(P + 0.5));
  ASSERT_TRUE(retry(collided));
  EXPECT_EQ(collided.upto, 1u);
  const auto got = b->catch_up(collided.upto);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].info.id, 0u);
  EXPECT_EQ(got[0].info.who, "ann");
  EXPECT_EQ(got[0].info.type, tulk::delta_type::add_edge_);
  const auto second = b->commit(chain_at(P + 0.5));
  ASSERT_TRUE(accepted(second));
  EXPECT_EQ(second.id, 1u);
  EXPECT_EQ(second.nid0, 3u);

  // a lacks commit 1 but acts far from it: accepted all the same.
  const auto far = a->commit(chain_at(P + 500));
  ASSERT_TRUE(accepted(far));
  EXPECT_EQ(far.id, 2u);
  // Near commit 1 it must catch up first.
  const auto near = a->commit(prop{{}, at(P + 0.5, P, P), "a"});
  ASSERT_TRUE(retry(near));
  EXPECT_EQ(near.upto, 2u);  // one past commit 1, the one it overlaps
  EXPECT_EQ(a->catch_up(near.upto).size(), 1u);
  EXPECT_TRUE(accepted(a->commit(prop{{}, at(P + 0.5, P, P), "a"})));

  // A delta that does not decode is an error and stores nothing.
  const auto bad = a->outcome(a->api.commit(a->end, tulk::delta_type::add_edge_, file_of("\xff\xff\xff"),
                                            a->history.body_count(), a->history.tail_tip()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(a->select("brain"), 4u);
  a.reset();
  b.reset();
  EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServerCommit, SeriesSendsWhatTheHistoryLacksInFullChunks) {
  srv.start();
  auto root = open("root", "brain");
  for (int i = 0; i < 10; ++i) {
    // Commit 6 is big enough to take several chunks.
    const auto r = i == 6 ? root->commit(prop{{}, at(P + 100 * i, P, P), "note=" + std::string(6000, 'x')})
                          : root->commit(chain_at(P + 100 * i));
    ASSERT_TRUE(accepted(r)) << i;
  }
  auto io = std::make_unique<boost::asio::io_context>();
  auto ctx = tulk::connection::client_tls_context();
  auto s = ann_on_the_wire(*io, ctx, 10);
  ASSERT_TRUE(s);
  tulk::commit_history h;
  h.body_count(5);
  h.add_tail(7);
  tulk_test::raw_write(*io, *s, wire_request("GET.COMMITS 9", {encoded(h)}));
  const auto r = read_wire_reply(*io, *s);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.line, "OK");
  EXPECT_EQ(r.form, 'c');
  EXPECT_EQ(r.length, 0u);
  const auto recs = records_of(file_of(r.body));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].info.id, 5u);
  EXPECT_EQ(recs[1].info.id, 6u);
  EXPECT_EQ(recs[2].info.id, 8u);
  // Records are packed back to back into full chunks; only the last one is
  // short, and only it is flagged final.
  ASSERT_FALSE(r.chunks.empty());
  for (std::size_t i = 0; i < r.chunks.size(); ++i) {
    const bool last = i + 1 == r.chunks.size();
    EXPECT_EQ(r.chunks[i].first, last) << i;
    if (!last) {
      EXPECT_EQ(r.chunks[i].second, tulk::connection::CHUNK_MAX) << i;
    }
  }
  // A bound above the commit count is cut to it.
  tulk::commit_history nine;
  nine.body_count(9);
  tulk_test::raw_write(*io, *s, wire_request("GET.COMMITS 4000", {encoded(nine)}));
  const auto tail = read_wire_reply(*io, *s);
  ASSERT_TRUE(tail.complete);
  EXPECT_EQ(records_of(file_of(tail.body)).at(0).info.id, 9u);
  EXPECT_EQ(records_of(file_of(tail.body)).size(), 1u);
  s.reset();
  io.reset();
  root.reset();
  EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServerCommit, PermissionsByStageKindAndTier) {
  srv.write_tables({{"root", 0, "rootpw"}, {"admin", 1, "adminpw"}, {"ann", 2, "annpw"}, {"paul", 3, "paulpw"},
                    {"rita", 4, "ritapw"}},
                   {{"s0", 0}, {"s1", 1}, {"s2", 2}, {"s3", 3}, {"s4", 4}});
  srv.start();
  // The largest tier that may commit, by stage and kind (1025..1030, 1032);
  // 1031 has no entry, so root alone.
  const int limit[5][7] = {{1, 1, 1, 1, 1, 1, 1},
                           {3, 3, 2, 1, 3, 3, 1},
                           {2, 3, 3, 1, 2, 3, 1},
                           {2, 2, 2, 1, 2, 2, 1},
                           {1, 1, 1, 1, 1, 1, 1}};
  const std::pair<std::string, int> users[] = {{"root", 0}, {"admin", 1}, {"ann", 2}, {"paul", 3}, {"rita", 4}};
  // A commit in every repository first, so that a refusal by the model
  // ("NO" and the commit count) differs from one for rights ("NO 0").
  {
    auto root = open("root", "s0");
    for (int s = 0; s < 5; ++s) {
      root->select("s" + std::to_string(s));
      root->history = {};
      ASSERT_TRUE(accepted(root->commit(chain_at(P))));
    }
  }
  double x = 2 * P;
  for (const auto& [user, tier] : users) {
    auto c = open(user, "s0");
    for (int s = 0; s < 5; ++s) {
      c->select("s" + std::to_string(s));
      for (int k = 1025; k <= 1032; ++k) {
        const auto kind = static_cast<tulk::delta_type>(k);
        x += 20;
        std::string payload;
        switch (kind) {
          case tulk::delta_type::add_edge_: payload = encoded(chain_at(x)); break;
          case tulk::delta_type::add_prop_: payload = encoded(prop{{}, at(x, P, P), "a"}); break;
          case tulk::delta_type::proofread_: payload = encoded(proof{}); break;
          default:
            payload = tulk::delta_variant::do_select(kind, [](auto t) { return encoded(tulk::delta<decltype(t)>{}); });
        }
        // Nothing declared: every check is the rights'.
        const auto r = c->outcome(c->api.commit(c->end, kind, file_of(payload), 0, 0));
        const bool no_zero = r.has_value() && r.get().nid0 == 0 && r.get().id == 0 && r.get().upto == 0;
        const int lim = k == 1031 ? 0 : limit[s][k == 1032 ? 6 : k - 1025];
        const bool allowed = tier == 0 || (tier < 4 && tier <= lim);
        EXPECT_EQ(!no_zero, allowed) << user << " stage " << s << " kind " << k;
        if (allowed && (kind == tulk::delta_type::add_edge_ || kind == tulk::delta_type::add_prop_)) {
          EXPECT_TRUE(r.has_value() && accepted(r.get())) << user << " stage " << s << " kind " << k;
        }
      }
    }
  }
  EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServerCommit, RestartKeepsTheModelAndOldHistoriesCatchUp) {
  srv.start();
  std::vector<record> before;
  tulk::commit_history b_held;
  {
    auto a = open("ann", "brain");
    auto b = open("bob", "brain");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(accepted(a->commit(chain_at(P + 100 * i))));
    ASSERT_TRUE(accepted(a->commit(prop{{}, at(P, P + 50, P), "name=x"})));
    b->catch_up(2);  // b holds 0 and 1 only
    b_held = b->history;
    tulk::commit_history none;
    before = records_of(a->get(a->api.get_commits(a->end, file_of(encoded(none)), 4)).file);
    ASSERT_EQ(before.size(), 4u);
  }
  ASSERT_EQ(srv.stop(), 0);

  srv.start();
  auto a = open("ann", "brain");
  EXPECT_EQ(a->select("brain"), 4u);
  const model_view now = view_of(model_of(*a));
  EXPECT_EQ(now.commits, 4u);
  EXPECT_EQ(now, replayed(before));
  EXPECT_EQ(now.nodes.size(), 7u);

  // Anything older than the load must catch up first, wherever it acts.
  auto b = open("bob", "brain");
  b->history = b_held;
  const auto r = b->commit(chain_at(P + 5000));
  ASSERT_TRUE(retry(r));
  EXPECT_EQ(r.upto, 4u);
  const auto got = b->catch_up(r.upto);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].info.id, 2u);
  const auto ok = b->commit(chain_at(P + 5000));
  ASSERT_TRUE(accepted(ok));
  EXPECT_EQ(ok.id, 4u);
  a.reset();
  b.reset();
  EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServerCommit, CommitAtCount5000RefreshesTheSnapshot) {
  tulk_test::write_generated_repo(srv.conf / "REPO" / "brain.repo", 7, 5000);
  srv.start();
  auto root = open("root", "brain");
  EXPECT_EQ(root->select("brain"), 5000u);
  const tulk::mem_file loaded = model_of(*root);
  ASSERT_EQ(view_of(loaded).commits, 5000u);
  root->history.body_count(5000);  // it holds everything, from the snapshot

  ASSERT_TRUE(accepted(root->commit(chain_at(1e6))));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  model_view refreshed;
  do {
    refreshed = view_of(model_of(*root));
    if (refreshed.commits == 5001u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(refreshed.commits, 5001u);
  EXPECT_EQ(refreshed.nodes.size(), view_of(loaded).nodes.size() + 2);

  // At 5001 nothing is refreshed.
  ASSERT_TRUE(accepted(root->commit(chain_at(1e6 + 100))));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(view_of(model_of(*root)).commits, 5001u);
  root.reset();
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace

TEST_F(ServerCommit, GentleStopLetsAStreamInProgressEnd) {
  srv.start();
  constexpr int kCommits = 24;  // 1 MB each: more than the socket buffers hold
  {
    auto root = open("root", "brain");
    for (int i = 0; i < kCommits; ++i)
      ASSERT_TRUE(accepted(root->commit(prop{{}, at(P + 100 * i, P, P), "note=" + std::string(1 << 20, 'x')})));
  }
  auto io = std::make_unique<boost::asio::io_context>();
  auto ctx = tulk::connection::client_tls_context();
  auto s = ann_on_the_wire(*io, ctx, kCommits);
  ASSERT_TRUE(s);
  tulk_test::raw_write(*io, *s, wire_request("GET.COMMITS 24", {encoded(tulk::commit_history())}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server waits for us to read

  srv.proc->signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(srv.proc->running()) << "stopped in the middle of the stream";
  const auto r = read_wire_reply(*io, *s);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(records_of(file_of(r.body)).size(), std::size_t{kCommits});
  s.reset();
  io.reset();
  EXPECT_EQ(srv.proc->wait(std::chrono::seconds(15)), 0);
}
