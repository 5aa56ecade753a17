// The session against the scripted peer: the order of its requests on one
// connection, step-wise applications by the size of the commit reply, the
// dump after more than 16 MiB of commits, a failed staging, and which
// downloaded snapshots are cached.
#include <gtest/gtest.h>

#include "peer-session.hh"

namespace {

using namespace fix_testing;
using session_type = peer_session_type;
using tulk::fix::SessionStage;

TEST_F(SessionPeer, RequestsComeInOrderOnOneConnection) {
  const auto s = generated(20'000);
  start_peer(s.count, scripted_reply::header("NO Not found."), s.bytes);
  ASSERT_GE(s.count, 101u);
  load();
  ASSERT_FALSE(window->has("critical_error")) << calls();
  std::vector<std::string> tags;
  for (const auto& l : lines()) tags.push_back(l.substr(0, l.find(' ')));
  ASSERT_EQ(tags, (std::vector<std::string>{"LOGIN", "SELECT", "GET.CATALOG", "GET.STATE", "GET.MODEL", "GET.COMMITS"}));
  EXPECT_EQ(lines().back(), "GET.COMMITS " + std::to_string(s.count));
  EXPECT_EQ(session->history().body_count(), s.count);
}

TEST_F(SessionPeer, OneHundredCommitsAskForNoSnapshot) {
  const auto s = generated(1);
  tulk_test::repo_generator gen(5, {.ends_on_own_nodes = false});
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    const auto c = gen.next();
    std::stringbuf h;
    c.info.save(h);
    bytes += std::move(h).str() + c.delta;
  }
  start_peer(100, scripted_reply::header("NO Not found."), bytes);
  load();
  ASSERT_FALSE(window->has("critical_error")) << calls();
  for (const auto& l : lines()) EXPECT_NE(l, "GET.MODEL");
  EXPECT_EQ(session->history().body_count(), 100u);
}

// Replies of these sizes apply in 100, 25 and 5 percent steps; past 16 MiB
// of commits the final application dumps a snapshot into the cache.
struct StepRow {
  std::size_t bytes;
  std::size_t applications;
  bool dump;
};

class SessionPeerSteps : public SessionPeer, public ::testing::WithParamInterface<StepRow> {};

TEST_P(SessionPeerSteps, LargeRepliesApplyInStepsAndDumpPastSixteenMiB) {
  {
    const StepRow row = GetParam();
    const auto s = generated(row.bytes);
    start_peer(s.count, scripted_reply::header("NO Not found."), s.bytes);
    load();
    ASSERT_FALSE(window->has("critical_error")) << calls();
    EXPECT_EQ(window->count("list_update"), row.applications) << row.bytes;
    EXPECT_EQ(session->history().body_count(), s.count);
    if (row.dump) {
      // The dump runs on the pool after the final application.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (session->model().loaded_bytes().load() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(session->model().loaded_bytes().load(), 0u);
      ASSERT_TRUE(fs::exists(cache()));
      tulk::model_state st;
      auto in = tulk::make_streambuf(cache().c_str());
      ASSERT_TRUE(st.load(*in));
      EXPECT_EQ(st.commit_num, s.count);
    } else {
      EXPECT_FALSE(fs::exists(cache())) << row.bytes;
      EXPECT_EQ(session->model().loaded_bytes().load(), s.bytes.size());
    }
    fs::remove(cache());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionPeerSteps,
                         ::testing::Values(StepRow{500'000, 1, false}, StepRow{5'000'000, 4, false},
                                           StepRow{20'000'000, 20, true}),
                         [](const auto& info) { return "bytes" + std::to_string(info.param.bytes); });

TEST_F(SessionPeer, AFailedStagingAppliesAndDumpsNothing) {
  auto s = generated(200'000);
  // Commit 40 goes missing: 41 arrives where 40 is expected.
  tulk_test::repo_generator gen(5, {.ends_on_own_nodes = false});
  std::string bytes;
  for (std::uint64_t i = 0; i < s.count; ++i) {
    const auto c = gen.next();
    if (i == 40) continue;
    std::stringbuf h;
    c.info.save(h);
    bytes += std::move(h).str() + c.delta;
  }
  start_peer(s.count, scripted_reply::header("NO Not found."), bytes);
  load();
  EXPECT_TRUE(window->has("critical_error|Error|load commit error2|")) << calls();
  EXPECT_EQ(window->count("list_update"), 0u);
  EXPECT_EQ(session->model().lock_read()._nodes.size(), 0u);
  // The history forgets the dropped staging: a refresh loads it again.
  EXPECT_EQ(session->history().body_count(), 0u);
  EXPECT_EQ(session->prelock_model(), 0);
  EXPECT_FALSE(fs::exists(cache()));
}

// Downloaded snapshots: only those above 16,777,216 bytes are cached, byte
// for byte; a later session uses the file and asks for no snapshot.
class SessionPeerSnapshot : public SessionPeer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SessionPeerSnapshot, DownloadedSnapshotsAboveSixteenMiBAreCached) {
  {
    const std::size_t size = GetParam();
    const std::string snap = snapshot_of_size(101, size);
    ASSERT_EQ(snap.size(), size);
    start_peer(101, scripted_reply::with_stream("OK", snap), "");
    load();
    ASSERT_FALSE(window->has("critical_error")) << calls();
    EXPECT_EQ(session->history().body_count(), 101u);
    const auto path = cache();
    if (size == 16'777'216) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      // Written by a pool job of its own after the staging.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(fs::exists(path) && fs::file_size(path) == size) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(fs::exists(path));
      EXPECT_EQ(tulk_test::read_file(path), snap);
      // The next session on the same peer reads the file instead.
      const std::size_t before = lines().size();
      std::weak_ptr<session_type> weak = session;
      session.reset();
      window.reset();
      loops->run_until([&] { return weak.expired(); }, std::chrono::seconds(5));
      load();
      ASSERT_FALSE(window->has("critical_error")) << calls();
      const std::vector<std::string> all = lines();
      const std::vector<std::string> later(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      EXPECT_FALSE(later.empty());
      for (const auto& l : later) EXPECT_NE(l, "GET.MODEL");
      EXPECT_EQ(session->history().body_count(), 101u);
      EXPECT_EQ(tulk_test::read_file(path), snap);
    }
    fs::remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionPeerSnapshot, ::testing::Values(16'777'216, 16'777'217),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

}  // namespace

namespace {

TEST_F(SessionPeer, ClosingTheWindowMidLoadTouchesNothingFreed) {
  const auto s = generated(3'000'000);
  start_peer(s.count, scripted_reply::header("NO Not found."), s.bytes);
  session = std::make_shared<session_type>(*loops);
  session->_args = tulk::fix::Session::Args{"ann", "pw", "127.0.0.1", port(), "brain", {}};
  window = std::make_unique<recording_window>();
  bool started = false;
  boost::asio::post(loops->gui, [&] {
    session->constructed(window.get());
    session->login();
    started = true;
  });
  ASSERT_TRUE(loops->run_until([&] { return started && window->has("show_login_info"); })) << calls();
  // The window goes while the commits load; the steps still pending keep
  // the session until they end, and nothing reaches the window.
  std::weak_ptr<session_type> weak = session;
  window.reset();
  session.reset();
  EXPECT_TRUE(loops->run_until([&] { return weak.expired(); }, std::chrono::seconds(60)));
}

}  // namespace

namespace {

// Commit records 0 and 1: the two-node chains 1-2 and 3-4.
std::string two_chains() {
  std::stringbuf sb;
  for (std::uint32_t k = 0; k < 2; ++k) {
    tulk::delta<tulk::add_edge_> d{{}, {}, {tulk::node_attr(k * 10.0, 0, 0), tulk::node_attr(k * 10.0 + 4, 0, 0)}};
    EXPECT_GE(tulk::delta_traits<tulk::add_edge_>::cannolize(d), 0);
    const tulk::commit_info info{k, "root", 1000, 1 + 2 * k, tulk::delta_type::add_edge_};
    EXPECT_TRUE(info.save(sb));
    EXPECT_TRUE(tulk::delta_traits<tulk::add_edge_>::save(d, sb));
  }
  return std::move(sb).str();
}

TEST_F(SessionPeer, EndCommitsDeclareTheGrowingTail) {
  start_peer(2, scripted_reply::header("NO Not found."), two_chains());
  on_peer([&] {
    for (const char* r : {"OK 5:110:0", "OK 5:112:0", "OK 5:113:0"}) peer->add("COMMIT", scripted_reply::header(r));
  });
  load();
  ASSERT_EQ(session->stage(), SessionStage::Ready) << calls();
  for (const char* leaf : {"@1", "@2", "@3"}) {
    bool done = false;
    boost::asio::post(loops->gui, [&] {
      session->goto_position(leaf);
      session->tracing_end();
      done = true;
    });
    ASSERT_TRUE(loops->run_until([&] { return done && session->prelock_model() == 0; })) << calls();
  }
  std::vector<std::string> commits;
  for (const auto& l : lines())
    if (l.starts_with("COMMIT ")) commits.push_back(l);
  EXPECT_EQ(commits, (std::vector<std::string>{"COMMIT 1026:2:0", "COMMIT 1026:2:110", "COMMIT 1026:2:112"}));
  EXPECT_EQ(session->history().tail_tip(), 113u);
  auto r = session->model().lock_read();
  for (tulk::node_id n : {1u, 2u, 3u}) EXPECT_EQ(r._props.find({n, "state"})->second, "end") << n;
  EXPECT_FALSE(r._props.contains({4, "state"}));
}

// A server the client must not trust: the handshake fails with an error
// code and the retry box offers to try again; nothing is sent.
struct HandshakeRow {
  const char* name;
  bool self_signed;  // else a certificate of the trusted CA for another name
};

class SessionPeerHandshake : public SessionPeer, public ::testing::WithParamInterface<HandshakeRow> {};

TEST_P(SessionPeerHandshake, AnUntrustedServerOffersRetry) {
  const HandshakeRow row = GetParam();
  const tulk_test::cert_files cert =
      row.self_signed ? ca.self_signed("self") : ca.issue("other", {"other.example"}, {"127.0.0.2"});
  start_peer(1, scripted_reply::header("NO Not found."), "", {}, {scripted_reply::header("NO Not found.")}, &cert);
  load();
  const std::string ask = window->first("ui_ask_retry");
  EXPECT_TRUE(ask.starts_with("ui_ask_retry|Unable to handshake.|")) << calls();
  EXPECT_GT(ask.size(), std::string("ui_ask_retry|Unable to handshake.||").size()) << ask;
  EXPECT_TRUE(ask.ends_with("|")) << ask;  // no details
  EXPECT_EQ(session->stage(), SessionStage::Connecting);
  EXPECT_TRUE(lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, SessionPeerHandshake,
                         ::testing::Values(HandshakeRow{"SelfSigned", true}, HandshakeRow{"OtherName", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// GET.STATE loses its connection: the retry box, and Retry runs the chain
// again on a new connection, catalog and state included.
TEST_F(SessionPeer, ALostStateRequestOffersRetryAndRetryRunsTheChainAgain) {
  const auto s = generated(3'000);
  ASSERT_LT(s.count, 101u);
  start_peer(s.count, scripted_reply::header("NO Not found."), s.bytes, {},
             {scripted_reply::drop(), scripted_reply::header("NO Not found.")});
  load();
  const std::string ask = window->first("ui_ask_retry");
  EXPECT_TRUE(ask.starts_with("ui_ask_retry|Unable to load state: network failure.|")) << calls();
  EXPECT_EQ(session->stage(), SessionStage::Connecting);
  EXPECT_FALSE(window->has("show_login_info"));
  on_gui([&] { session->retry_connect(); });
  ASSERT_TRUE(loops->run_until([&] {
    return session->stage() == SessionStage::Ready && session->prelock_model() == 0;
  })) << calls();
  std::vector<std::string> first, second;
  for (const auto& r : requests()) (r.connection == 1 ? first : second).push_back(r.line);
  EXPECT_EQ(first, (std::vector<std::string>{"LOGIN ann:pw", "SELECT brain", "GET.CATALOG", "GET.STATE"}));
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second, (std::vector<std::string>{"LOGIN ann:pw", "SELECT brain", "GET.CATALOG", "GET.STATE",
                                              "GET.COMMITS " + std::to_string(s.count)}));
  for (const auto& r : requests()) EXPECT_LE(r.connection, 2u);
  EXPECT_EQ(session->history().body_count(), s.count);
  EXPECT_FALSE(window->has("critical_error")) << calls();
}

}  // namespace
