// Following a repository end to end: a real tulk-vovoro on loopback TLS
// stores a history of every delta kind; replaying its commits, starting
// from its snapshot and catching up, and committing per commit or per
// batch all build the same model.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/packed-ids.hh"
#include "load-testing.hh"
#include "vovoro/server-fixture.hh"

namespace {

using namespace load_testing;
using server_testing::client;
using server_testing::record;
using server_testing::server_fixture;

// A client of root that has selected the repository once it is loaded.
std::unique_ptr<client> open_repo(server_fixture& srv) {
  auto c = std::make_unique<client>(srv.port);
  c->login("root", "rootpw");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!c->outcome(c->api.select(c->end, "brain")).has_value()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("repository not loaded");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return c;
}

// The commits from number from on, as a client that holds those below.
std::vector<record> commits_from(client& c, std::uint32_t from, std::uint64_t upto) {
  tulk::commit_history h;
  if (from) h.body_count(from);
  return server_testing::records_of(
      c.get(c.api.get_commits(c.end, tulk_test::file_of(server_testing::encoded(h)), upto)).file);
}

tulk::mem_file file_of(const record& r) {
  std::stringbuf sb;
  r.info.save(sb);
  return tulk_test::file_of(std::move(sb).str() + r.delta);
}

// Stages the records and commits them: in one batch, or one by one.
void replay(tulk::edge_model& m, const std::vector<record>& records, bool per_commit) {
  for (const record& r : records) {
    {
      tulk::edge_model::loader l(m);
      ASSERT_TRUE(l.load_file(file_of(r))) << "commit " << r.info.id << " " << to_string(r.info.type);
    }
    if (per_commit) {
      ASSERT_TRUE(commit(m)) << "commit " << r.info.id;
    }
  }
  if (!per_commit) {
    ASSERT_TRUE(commit(m));
  }
}

// A snapshot staged through init and committed: its commit count.
std::uint32_t from_snapshot(tulk::edge_model& m, const tulk::mem_file& f) {
  std::uint32_t n = 0;
  {
    tulk::edge_model::loader l(m);
    auto sb = tulk::make_streambuf(tulk::mem_file(f));
    n = l.init(*sb);
  }
  EXPECT_TRUE(commit(m));
  return n;
}

tulk::mem_file snapshot_of(client& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    tulk::mem_file f = c.get(c.api.get_model(c.end)).file;
    if (f.length() > 0 || std::chrono::steady_clock::now() > deadline) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

template <class K>
std::uint32_t accepted(client& c, const tulk::delta<K>& d) {
  const auto r = c.commit(d);
  EXPECT_NE(r.nid0, 0u) << to_string(K::value) << " refused";
  return r.nid0;
}

TEST(ReplayServer, ReplaySnapshotAndCatchUpBuildOneModel) {
  server_fixture srv;
  srv.write_tables({{"root", 0, "rootpw"}}, {{"brain", 1}});
  srv.start();
  auto c = open_repo(srv);

  // Every kind: a chain 1-2-3-4-5, a root on its interior node 3, a branch
  // 2-6-7, a patch tree 5-8<(9, 10) with an end state and a log line, a
  // root rename, an open error, examined marks and both resets, a deleted
  // branch (vertex 2 merges away), a loop closed from 10 to 1.
  ASSERT_EQ(accepted(*c, edge{{}, {}, {at(1), at(2), at(3), at(4), at(5)}}), 1u);
  accepted(*c, prop{{3, 0}, {}, "root=alpha"});
  ASSERT_EQ(accepted(*c, edge{{2, 0}, {}, {{}, at(2, 1), at(2, 2)}}), 6u);
  ASSERT_EQ(accepted(*c, patch{{{1, {5, 0}}},
                               {{3, "state=end"}, {LOG, "patch traced by hand"}},
                               {{{}, 0}, {at(6), 1}, {at(7), 2}, {at(7, 1), 2}}}),
            8u);
  accepted(*c, chg{3, "root=beta"});
  accepted(*c, prop{{9, 0}, {}, "error"});
  accepted(*c, proof{{1, 2, 3, 4, 5}});
  accepted(*c, reset{tulk::pack_ascending_ids({4, 5}), {{9, "error"}}});
  accepted(*c, reset0{{2, 1}, {}});
  accepted(*c, del{{}, {2, 6, 7, 7}});
  ASSERT_EQ(accepted(*c, edge{{10, 0}, {1, 0}, {{}, at(3, 3), {}}}), 11u);
  const std::uint32_t before_restart = 11;
  c.reset();
  ASSERT_EQ(srv.stop(), 0);
  srv.start();
  c = open_repo(srv);

  // Replaying from an empty history gives the snapshot, node for node.
  const std::vector<record> first = c->catch_up(before_restart);
  ASSERT_EQ(first.size(), before_restart);
  tulk::edge_model replayed;
  replay(replayed, first, false);
  tulk::edge_model snap;
  ASSERT_EQ(from_snapshot(snap, snapshot_of(*c)), before_restart);
  const picture want = picture_of(replayed);
  EXPECT_EQ(picture_of(snap), want);
  EXPECT_EQ(want.logs, std::vector<std::string>{"patch traced by hand"});
  EXPECT_EQ(want.nodes.count(2), 1u);
  EXPECT_EQ(replayed.lock_read()._vertices.count(2), 0u) << "vertex 2 did not merge away";
  EXPECT_EQ(want.nodes.count(6) + want.nodes.count(7), 0u);
  EXPECT_TRUE(want.links.count({11, 10}) && want.links.count({11, 1}));
  EXPECT_TRUE(want.nodes.at(1).examined() == false && want.nodes.at(3).examined() && !want.nodes.at(4).examined());

  // More commits; the snapshot and the commits after it equal a replay of
  // everything, committed per batch or per commit.
  ASSERT_EQ(accepted(*c, prop{{}, at(20, 20), "note=alone"}), 12u);
  ASSERT_EQ(accepted(*c, edge{{12, 0}, {}, {{}, at(21, 20), at(22, 20)}}), 13u);
  ASSERT_EQ(accepted(*c, patch{{}, {}, {{at(30, 30), 0}}}), 15u);
  accepted(*c, del{{}, {15}});
  accepted(*c, proof{{13}});
  const std::uint64_t total = c->select("brain");
  ASSERT_EQ(total, before_restart + 5);
  const std::vector<record> all = commits_from(*c, 0, total);
  ASSERT_EQ(all.size(), total);
  tulk::edge_model batch, per_commit, caught_up;
  replay(batch, all, false);
  replay(per_commit, all, true);
  const std::uint32_t covered = from_snapshot(caught_up, snapshot_of(*c));
  ASSERT_EQ(covered, before_restart);
  replay(caught_up, commits_from(*c, covered, total), false);
  const picture everything = picture_of(batch);
  EXPECT_EQ(picture_of(per_commit), everything);
  EXPECT_EQ(picture_of(caught_up), everything);
  EXPECT_EQ(everything.nodes.count(15), 0u);
  EXPECT_TRUE(everything.nodes.at(13).examined());

  // The model's own snapshot loads back into an equal model.
  tulk::edge_model reloaded;
  ASSERT_EQ(from_snapshot(reloaded, batch.lock_read().dump_state(total)), total);
  EXPECT_TRUE(batch.lock_read().equal(reloaded.lock_read()));
  EXPECT_EQ(picture_of(reloaded), everything);
  c.reset();
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
