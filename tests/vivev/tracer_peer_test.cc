// A Tracer driven in-process against a scripted protocol peer over
// loopback TLS: the commit loading rules, the COMMIT line and the
// OK / NO / RETRY results of a submission, and a damaged commit stream.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/repo-gen.hh"
#include "testutil/scripted-peer.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/test-ca.hh"
#include "tracer-drive.hh"
#include "vivev-run.hh"
#include "vivev/tracer.hh"

namespace {

using tulk::vivev::Tracer;
using tulk_test::scripted_peer;
using tulk_test::scripted_reply;
using R = Tracer::SubmitRes;

// The GET.COMMITS body of generated commits first..last-1.
std::string stream_of(const std::vector<tulk_test::generated_commit>& all, std::size_t first, std::size_t last) {
  // first and last are positions in all, not commit ids, so a caller can alter or remove entries
  // and still get last - first commits.
  std::stringbuf sb;
  for (std::size_t i = first; i < last; ++i) {
    EXPECT_TRUE(all[i].info.save(sb));
    sb.sputn(all[i].delta.data(), static_cast<std::streamsize>(all[i].delta.size()));
  }
  return std::move(sb).str();
}

class TracerPeer : public ::testing::Test {
 protected:
  // The guard goes in before any thread runs the loop; without it run() could return as soon as
  // the peer had nothing pending.
  TracerPeer() : guard(std::in_place, peer_io.get_executor()) {
    ca.trust();
    tulk_test::repo_generator gen(5);
    for (int i = 0; i < 16; ++i) commits.push_back(gen.next());
    // A second generator with the same seed repeats the history and stops after 14 commits, which
    // gives the state the server holds once a test's catch-up is loaded.
    after14 = [&] {
      tulk_test::repo_generator g(5);
      for (int i = 0; i < 14; ++i) g.next();
      return g.tracked();
    }();
  }
  // A std::thread destroyed while joinable ends the process, so the peer is stopped even when a
  // test leaves early.
  ~TracerPeer() override { stop_peer(); }

  // The session's replies for a repository of n commits.
  void start_peer(std::uint64_t n, std::string model_reply = "NO Not found.") {
    peer.emplace(peer_io, ca.server());
    peer->add("LOGIN", scripted_reply::header("OK 2:Ann Example"));
    peer->add("SELECT", scripted_reply::header("OK 2:1:" + std::to_string(n) + "::a repository"));
    peer->add("GET.CATALOG", scripted_reply::with_stream("OK", vivev_testing::kCatalog));
    peer->add("GET.MODEL", scripted_reply::header(std::move(model_reply)));
    thread = std::thread([this] { peer_io.run(); });
  }
  // Does nothing if the peer is already stopped, so lines() may follow an earlier stop. The lines
  // are copied and the peer destroyed on the loop's own thread; with guard and peer gone, run() is
  // out of work and join() returns.
  void stop_peer() {
    if (!thread.joinable()) return;
    guard.reset();
    boost::asio::post(peer_io, [this] {
      peer_lines = peer->lines();
      peer.reset();
    });
    thread.join();
    // A loop that ran out of work stays stopped until restart(), and the next start_peer needs a
    // fresh guard as well.
    peer_io.restart();
    guard.emplace(peer_io.get_executor());
  }
  // Ends the peer, so call it after the last exchange; the join makes peer_lines complete and
  // readable from this thread.
  std::vector<std::string> lines() {
    stop_peer();
    return peer_lines;
  }

  // Built on first use because the port is known only after start_peer. The benchmark flag is read
  // here once; setting it later has no effect on an existing Tracer.
  Tracer& tracer() {
    if (!t) {
      Tracer::Args a;
      a.user = "ann";
      a.password = "pw";
      a.host = "127.0.0.1";
      a.port = peer_port();
      a.repo = "brain";
      a.benchmark = benchmark;
      t.emplace(std::move(a));
    }
    return *t;
  }
  std::uint16_t peer_port() {
    std::uint16_t p = 0;
    std::promise<std::uint16_t> got;
    // The port is read on the peer's thread. If that thread is not running, the wait below never
    // ends.
    boost::asio::post(peer_io, [&] { got.set_value(peer->port()); });
    p = got.get_future().get();
    return p;
  }

  std::string drive(const std::function<void(tulk::fiber_ctx&)>& body) {
    return vivev_testing::drive(tracer(), body);
  }

  // The whole benchmark mode, which must end with -1: the fatal line(s)
  // it printed (debug lines are off).
  std::string run_benchmark() {
    benchmark = true;
    tulk_test::stderr_capture cap;
    // Starts at 0 so that a completion handler that never runs fails the check for -1.
    int result = 0;
    tracer().run().async_wait(tracer().io().get_executor(), [&](tulk::likely<int>&& r) { result = r.get(); });
    // Unlike drive(), this leaves the loop stopped, so the Tracer is not for further steps.
    tracer().io().run();
    const std::string printed = cap.take();
    EXPECT_EQ(result, -1);
    const auto at = printed.find("fatal: ");
    // Without a fatal line the whole output is returned, so that the failed comparison shows it.
    return at == std::string::npos ? printed : printed.substr(at);
  }

  // The first node of the model that the generated history still holds
  // after 14 commits.
  tulk::node_id surviving_node() {
    // The node must be in the model now and also after commit 14, since a submission is settled
    // against the caught-up history. The read lock ends with this function, before the caller
    // submits.
    auto rd = tracer().model().lock_read();
    for (const auto& [id, attr, nref] : after14.nodes)
      if (rd._nodes.count(id)) return id;
    ADD_FAILURE() << "no node survives";
    return 0;
  }

  tulk_test::TestCA ca;
  // Declared before guard and peer, which use it: members are destroyed in reverse order.
  boost::asio::io_context peer_io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::optional<scripted_peer> peer;
  std::vector<std::string> peer_lines;
  std::thread thread;
  std::optional<Tracer> t;
  bool benchmark = false;
  std::vector<tulk_test::generated_commit> commits;
  tulk_test::tracked_model after14;
};

TEST_F(TracerPeer, TwelveCommitsWithoutSavedModelLoadOneByOne) {
  start_peer(12);
  peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 0, 12)));
  bool loaded = false, applied = false;
  tulk_test::stderr_capture cap;
  const std::string err = drive([&](tulk::fiber_ctx& ctx) {
    tracer().prepare(ctx);
    // Loading fills the history; model_apply then brings the commits into the model.
    loaded = tracer().load_commits(ctx, tracer().conn(), tracer().upto());
    applied = tracer().model_apply();
  });
  const std::string printed = cap.take();
  ASSERT_EQ(err, "");
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(applied);
  EXPECT_EQ(tracer().history().body_count(), 12u);
  EXPECT_EQ(tracer().gecos(), "Ann Example");
  EXPECT_EQ(tracer().cubes().size(), 2u);
  EXPECT_NE(printed.find("load_commits time: "), std::string::npos) << printed;
  const auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "LOGIN ann:pw");
  EXPECT_EQ(l[1], "SELECT brain");
  // Twelve commits are enough for the Tracer to ask for a saved model. The peer answers NO, and
  // all twelve are then fetched as commits.
  EXPECT_EQ(l[3], "GET.MODEL");
  EXPECT_EQ(l[4], "GET.COMMITS 12");
}

TEST_F(TracerPeer, NineCommitsNeedNoSavedModel) {
  start_peer(9);
  peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 0, 9)));
  bool loaded = false;
  tulk_test::stderr_capture cap;
  ASSERT_EQ(drive([&](tulk::fiber_ctx& ctx) {
              tracer().prepare(ctx);
              loaded = tracer().load_commits(ctx, tracer().conn(), 9);
              // Nothing more to load: true at once.
              loaded = loaded && tracer().load_commits(ctx, tracer().conn(), 5);
            }),
            "");
  EXPECT_TRUE(loaded);
  const auto l = lines();
  EXPECT_EQ(l.back(), "GET.COMMITS 9");
  EXPECT_EQ(std::count(l.begin(), l.end(), "GET.MODEL"), 0);
}

TEST_F(TracerPeer, DamagedStreamsFailToLoad) {
  struct damage {
    const char* name;
    // Takes the commits by value, so each case damages its own copy.
    std::function<std::string(std::vector<tulk_test::generated_commit>)> body;
  };
  // In the gap case position 4 is removed and twelve commits still follow, up to the original
  // position 12: the number is right and only the sequence is broken.
  const std::vector<damage> cases = {
      {"wrong id", [](auto c) { c[5].info.id = 7; return stream_of(c, 0, 12); }},
      {"gap", [](auto c) { c.erase(c.begin() + 4); return stream_of(c, 0, 12); }},
      {"cut short", [](auto c) { return stream_of(c, 0, 12).substr(0, 100); }},
      {"bad bytes", [](auto c) { std::string s = stream_of(c, 0, 12); s[s.size() / 2] ^= 0x5a; return s + "junk"; }},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.name);
    // Each new peer picks its own port, so the old Tracer goes and tracer() builds another.
    t.reset();
    stop_peer();
    start_peer(12);
    peer->add("GET.COMMITS", scripted_reply::with_stream("OK", d.body(commits)));
    EXPECT_EQ(run_benchmark(), "fatal: failed to load commits\n");
  }
}

struct submit_case {
  const char* name;
  std::string reply;
  R code;
  std::string message;
  // Commits in the history after submitting and settling: 12 loaded and 2 caught up make 14, and
  // an accepted commit of our own makes 15.
  std::uint32_t base_after;
};

TEST_F(TracerPeer, SubmissionResultsAndTheCommitLine) {
  // In the OK reply 900 becomes nid0, the first 14 is the new commit's id and the last is how far
  // to catch up. NO and RETRY carry only the catch-up number.
  const std::vector<submit_case> cases = {
      {"ok", "OK 900:14:14", R::ok, "", 15},
      {"no", "NO 14", R::refused, "", 14},
      {"retry", "RETRY 14", R::retry, "", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.reset();
    stop_peer();
    start_peer(12);
    peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 0, 12)));
    peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 12, 14)));
    peer->add("COMMIT", scripted_reply::header(c.reply));
    Tracer::submit_result res;
    tulk_test::stderr_capture cap;
    ASSERT_EQ(drive([&](tulk::fiber_ctx& ctx) {
                tracer().prepare(ctx);
                // An ASSERT in here leaves only the body; the checks after drive() still run.
                ASSERT_TRUE(tracer().load_commits(ctx, tracer().conn(), tracer().upto()));
                ASSERT_TRUE(tracer().model_apply());
                tulk::delta<tulk::proofread_> d;
                d.nodes.push_back(surviving_node());
                res = tracer().submit_commit(ctx, std::move(d));
                EXPECT_EQ(tracer().settle_submit(res), c.code == R::ok);
              }),
              "");
    EXPECT_EQ(res.first, c.code);
    EXPECT_EQ(res.second, c.message);
    EXPECT_EQ(tracer().history().body_count(), c.base_after);
    EXPECT_EQ(tracer().nid0(), c.code == R::ok ? 900u : 0u);
    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    // The commit is sent from the state of 12 commits with no tail, hence 12 and 0. The catch-up
    // to 14 follows the reply, whatever the result.
    EXPECT_EQ(l[l.size() - 2], "COMMIT 1030:12:0");
    EXPECT_EQ(l.back(), "GET.COMMITS 14");
  }
}

TEST_F(TracerPeer, TipIsTheNewestTailIdAndAFailedCatchUpIsErrLoad) {
  start_peer(12);
  peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 0, 12)));
  peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 12, 14)));
  // This body answers the catch-up to 16 that the second submission's NO asks for, and it cannot
  // be read as commits.
  peer->add("GET.COMMITS", scripted_reply::with_stream("OK", "junk"));
  // Commit 16 while 14 and 15 are still someone else's: the tail is {16}.
  peer->add("COMMIT", scripted_reply::header("OK 901:16:14"));
  peer->add("COMMIT", scripted_reply::header("NO 16"));
  std::vector<Tracer::submit_result> res;
  tulk_test::stderr_capture cap;
  ASSERT_EQ(drive([&](tulk::fiber_ctx& ctx) {
              tracer().prepare(ctx);
              ASSERT_TRUE(tracer().load_commits(ctx, tracer().conn(), tracer().upto()));
              ASSERT_TRUE(tracer().model_apply());
              for (int i = 0; i < 2; ++i) {
                tulk::delta<tulk::proofread_> d;
                d.nodes.push_back(surviving_node());
                res.push_back(tracer().submit_commit(ctx, std::move(d)));
                // The second round picks its node from the model after this apply.
                if (i == 0) {
                  ASSERT_TRUE(tracer().model_apply());
                }
              }
            }),
            "");
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0], (Tracer::submit_result{R::ok, ""}));
  EXPECT_EQ(res[1], (Tracer::submit_result{R::refused, "err load"}));
  // The failed catch-up leaves the tail as the first submission set it.
  EXPECT_EQ(tracer().history().tail_tip(), 16u);
  const auto l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "COMMIT 1030:12:0"), 1);
  // The second submission names the 14 commits now loaded and the tail's id 16, not the next free
  // position 14.
  EXPECT_EQ(std::count(l.begin(), l.end(), "COMMIT 1030:14:16"), 1);
}

}  // namespace

namespace {

TEST_F(TracerPeer, BenchmarkEndsWhenTheServerRefusesItsCommit) {
  start_peer(12);
  peer->add("GET.COMMITS", scripted_reply::with_stream("OK", stream_of(commits, 0, 12)));
  // NO 12 asks for nothing beyond the twelve commits already loaded, so no second GET.COMMITS
  // reply is needed.
  peer->add("COMMIT", scripted_reply::header("NO 12"));
  EXPECT_EQ(run_benchmark(), "fatal: commit refused by server\n");
  const auto l = lines();
  // rfind with position 0 matches only at the start of the line. Exactly one match means the
  // refused commit was not sent again.
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("COMMIT 1030:12:0", 0) == 0; }),
            1);
}

}  // namespace
