// The session's first load against the real server: commits only below
// 101, a snapshot from 101 on, and the snapshot cache file (used, keyed by
// port, broken or stale files replaced).
#include <gtest/gtest.h>

#include <filesystem>

#include "corelib/streambuf.hh"
#include "fix/snapshot-cache.hh"
#include "session-testing.hh"
#include "testutil/repo-gen.hh"

namespace {

using namespace fix_testing;
namespace fs = std::filesystem;
using server_testing::model_view;
using server_testing::view_of;

class SessionLoad : public SessionServer {
 protected:
  void SetUp() override {
    srv.write_tables({{"root", 0, kRootPw}}, {{"brain", 1}, {"other", 1}, {"long", 1}});
    for (const char* r : {"brain", "other", "long"})
      tulk_test::write_file(srv.conf / "DATA" / (std::string(r) + ".catalog"), kCatalog);
    srv.start();
  }
  // Fills repo with about n commits (generated with seed); the count.
  std::uint64_t fill(const std::string& repo, std::size_t n, std::uint64_t seed = 17) {
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, repo);
    return export_testing::populate(*c, n, seed);
  }
  // The server makes its snapshots when it loads a repository: a restart
  // makes them cover everything committed so far.
  void restart() {
    srv.stop();
    srv.start();
  }
  tulk::mem_file snapshot_of(const std::string& repo) {
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, repo);
    return c->get(c->api.get_model(c->end)).file;
  }
  // The session's model as a snapshot of its body count.
  model_view session_view() {
    auto r = session->model().lock_read();
    return view_of(r.dump_state(session->history().body_count()));
  }
  void load(const std::string& repo) {
    make_session("root", kRootPw, repo);
    login();
    ASSERT_TRUE(wait_loaded()) << calls();
    ASSERT_FALSE(has_box()) << calls();
    ASSERT_EQ(session->prelock_model(), 0);
  }
  fs::path cache_of(const std::string& repo, std::uint16_t port = 0) {
    return tulk::snapshot_cache_path("127.0.0.1", port ? port : srv.port, repo);
  }
};

TEST_F(SessionLoad, BelowOneHundredAndOneCommitsLoadsCommitByCommit) {
  const auto n = fill("brain", 24);
  restart();
  load("brain");
  EXPECT_EQ(session->history().body_count(), n);
  // A small reply: one step-wise application, after its last commit.
  EXPECT_EQ(window->count("list_update"), 1u) << calls();
  const std::string stats = window->first("ui_set_statistics");
  EXPECT_TRUE(stats.starts_with("ui_set_statistics|Number of commits: " + std::to_string(n) + "/0\nNumber of nodes: "))
      << stats;
  EXPECT_TRUE(stats.ends_with("\n"));
  EXPECT_FALSE(fs::exists(cache_of("brain")));
  EXPECT_EQ(session_view(), view_of(snapshot_of("brain")));
}

TEST_F(SessionLoad, AnEmptyRepositoryLoadsNothing) {
  load("brain");
  EXPECT_EQ(session->history().body_count(), 0u);
  EXPECT_EQ(window->count("list_update"), 0u);
  EXPECT_TRUE(window->has("ui_set_statistics|Number of commits: 0/0\nNumber of nodes: 0\n"));
}

TEST_F(SessionLoad, FromOneHundredAndOneCommitsASnapshotComesFirst) {
  const auto n = fill("long", 130);
  restart();
  load("long");
  EXPECT_EQ(session->history().body_count(), n);
  EXPECT_EQ(session_view(), view_of(snapshot_of("long")));
  // A snapshot of at most 16 MiB is not cached.
  EXPECT_FALSE(fs::exists(cache_of("long")));
}

TEST_F(SessionLoad, ACachedSnapshotIsUsedInsteadOfTheServers) {
  // Two repositories of the same length and different content: brain's
  // cache file holding other's snapshot shows whose snapshot was loaded.
  const auto n = fill("brain", 101, 17);
  ASSERT_EQ(fill("other", 101, 99), n);
  restart();
  const tulk::mem_file other = snapshot_of("other");
  ASSERT_GT(other.length(), 0u);
  const std::string bytes = tulk_test::text_of(other);
  tulk_test::write_file(cache_of("brain"), bytes);
  load("brain");
  EXPECT_EQ(session->history().body_count(), n);
  EXPECT_EQ(session_view(), view_of(other));
  EXPECT_NE(session_view(), view_of(snapshot_of("brain")));
  EXPECT_EQ(tulk_test::read_file(cache_of("brain")), bytes);  // read, never written back
}

TEST_F(SessionLoad, TheCacheIsKeyedByPort) {
  const auto n = fill("brain", 101, 17);
  ASSERT_EQ(fill("other", 101, 99), n);
  restart();
  tulk_test::write_file(cache_of("brain", static_cast<std::uint16_t>(srv.port + 1)),
                        tulk_test::text_of(snapshot_of("other")));
  load("brain");
  EXPECT_EQ(session_view(), view_of(snapshot_of("brain")));
}

// Cache files that cannot serve: each is removed and the server's
// snapshot loaded.
TEST_F(SessionLoad, BrokenOrStaleCacheFilesAreReplacedByTheDownload) {
  const auto n = fill("brain", 101, 17);
  const auto longer = fill("long", 130, 5);
  ASSERT_GT(longer, n);
  restart();
  struct row {
    const char* name;
    std::string bytes;
  };
  const std::vector<row> rows = {
      {"not a snapshot", std::string(4096, '\x7f')},
      {"empty", ""},
      {"covers more commits than the repository", tulk_test::text_of(snapshot_of("long"))},
  };
  const model_view want = view_of(snapshot_of("brain"));
  for (const auto& r : rows) {
    tulk_test::write_file(cache_of("brain"), r.bytes);
    load("brain");
    EXPECT_EQ(session->history().body_count(), n) << r.name;
    EXPECT_EQ(session_view(), want) << r.name;
    EXPECT_FALSE(fs::exists(cache_of("brain"))) << r.name;
    TearDown();
  }
}

// The server listens while it still replays its repositories and refuses
// a select before a repository is open ("Select error." with "no
// repository"): a session made right after the start must still find a
// repository that takes long to replay open.
TEST_F(SessionLoad, ASessionMadeRightAfterTheStartFindsALongReplayOpen) {
  srv.stop();
  constexpr std::size_t kCommits = 40000;
  tulk_test::write_generated_repo(srv.conf / "REPO" / "long.repo", 23, kCommits, {.ends_on_own_nodes = false});
  srv.start();
  load("long");
  EXPECT_EQ(session->history().body_count(), kCommits);
}

}  // namespace
