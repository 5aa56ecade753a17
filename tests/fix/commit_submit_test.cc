// The Qt-free submission that the editor and the proofreader share, on a
// plain connection to the scripted peer: the catch-up is staged before the
// own change, whose new nodes are numbered from the reply's first id; a
// commit number the history cannot take is a bad reply.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "corelib/cb-wrapper.hh"
#include "corelib/streambuf.hh"
#include "corelib/tls-context.hh"
#include "fix/commit-submit.hh"
#include "fix/model-sync.hh"
#include "fix/session-impl.hh"
#include "peer-session.hh"

namespace {

using namespace fix_testing;
namespace asio = boost::asio;

class CommitSubmit : public ::testing::Test {
 protected:
  ~CommitSubmit() override {
    if (io_thread.joinable()) {
      work.reset();
      io.stop();
      io_thread.join();
    }
    pool.join();
    conn.reset();
    peer_guard.reset();
    // The client's end is not closed until its io_context goes.
    asio::post(peer_io, [this] {
      peer.reset();
      peer_io.stop();
    });
    if (peer_thread.joinable()) peer_thread.join();
  }

  // The peer, a model of S (edge 1-2-3-4, 101 commits) and a logged-in
  // connection; then the io thread runs.
  void start(const std::function<void(tulk_test::scripted_peer&)>& script) {
    peer.emplace(peer_io, ca.server());
    peer->add("LOGIN", scripted_reply::header("OK 2:Ann"));
    script(*peer);
    std::uint16_t port = 0;
    asio::post(peer_io, [&] { port = peer->port(); });
    while (port == 0) peer_io.run_one();
    peer_thread = std::thread([this] { peer_io.run(); });

    tulk::model_state st;
    st.commit_num = 101;
    st.edges.push_back({{1, 2, 3, 4}, {point_of(1), point_of(2), point_of(3), point_of(4)}});
    {
      tulk::edge_model::loader ld(model);
      const auto in = tulk::make_streambuf(tulk_test::file_of(snapshot_bytes(st)));
      ASSERT_EQ(ld.init(*in), 101u);
    }
    {
      tulk::edge_model::updater up(model);
      ASSERT_TRUE(up.apply());
    }
    hist.body_count(101);

    namespace cbw = tulk::cb_wrapper_PRIV;
    std::optional<boost::system::error_code> done;
    conn->do_connect_cli({asio::ip::make_address("127.0.0.1"), port},
                         cbw::make<tulk::connection::impl::ConnOp>([&](const boost::system::error_code& ec) { done = ec; }));
    while (!done) io.run_one();
    io.restart();
    ASSERT_FALSE(*done);
    io_thread = std::thread([this] { io.run(); });
    const auto in = run([&](tulk::fiber_ctx& ctx) {
      tulk::await(ctx, io.get_executor(), api.handshake(conn));
      tulk::await(ctx, io.get_executor(), api.login(conn, "ann", "pw"));
      return tulk::submit_result{};
    });
    ASSERT_TRUE(in.has_value()) << tulk::fix::failure_of(in).text;
  }

  // fn in a fiber on the io thread; its result, or the text of its error.
  template <class Fn>
  tulk::likely<tulk::submit_result> run(Fn&& fn) {
    std::promise<tulk::likely<tulk::submit_result>> p;
    auto f = p.get_future();
    tulk::spawn(io.get_executor(), std::forward<Fn>(fn))
        .async_wait(io.get_executor(), [&](tulk::likely<tulk::submit_result>&& r) { p.set_value(std::move(r)); });
    return f.get();
  }
  tulk::likely<tulk::submit_result> submit(tulk::delta<tulk::add_edge_>&& d) {
    return run([&](tulk::fiber_ctx& ctx) {
      const tulk::submit_links links{io.get_executor(), pool.get_executor(), model, hist, api};
      return tulk::submit_delta(ctx, links, conn, std::move(d), [&](tulk::client_end c, std::uint64_t upto) {
        return tulk::load_commits(ctx, io.get_executor(), pool.get_executor(), model, hist, api, std::move(c), upto,
                                  [] { return true; });
      });
    });
  }
  bool apply() {
    tulk::edge_model::updater up(model);
    return up.apply();
  }
  // The bodies of the COMMIT requests the peer got, read on its thread.
  std::vector<std::string> commit_bodies() {
    std::promise<std::vector<std::string>> p;
    asio::post(peer_io, [&] {
      std::vector<std::string> out;
      for (const auto& r : peer->requests())
        if (r.tag == "COMMIT") out.push_back(r.body);
      p.set_value(std::move(out));
    });
    return p.get_future().get();
  }

  tulk_test::TestCA ca;
  // Before the client's TLS context below is made.
  const bool trusted = (ca.trust(), true);
  asio::io_context peer_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> peer_guard{std::in_place,
                                                                                       peer_io.get_executor()};
  std::optional<tulk_test::scripted_peer> peer;
  std::thread peer_thread;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{std::in_place, io.get_executor()};
  asio::ssl::context ssl = tulk::connection::client_tls_context();
  tulk::client_end conn{io.get_executor(), ssl, "127.0.0.1"};
  std::thread io_thread;
  asio::thread_pool pool{2};
  tulk::vivev_api api;
  tulk::edge_model model;
  tulk::commit_history hist;
};

// Someone else's commit 101 makes node 5 (a new node with a root), 102 a
// note on it; the own change starts at node 5 and adds 500 and 501.
TEST_F(CommitSubmit, TheOwnChangeLandsAfterTheCatchUpNumberedFromTheFirstId) {
  tulk::delta<tulk::add_prop_> root;
  root.node = point_of(5);
  root.prop = "root=B";
  tulk::delta<tulk::add_prop_> note;
  note.link = {5, 0};
  note.prop = "note=b";
  start([&](auto& p) {
    p.add("COMMIT", scripted_reply::header("OK 500:103:103"));
    p.add("GET.COMMITS",
          scripted_reply::with_stream("OK", commit_record(101, 5, root) + commit_record(102, 6, note)));
  });
  tulk::delta<tulk::add_edge_> d;
  d.left = {5, 0};
  d.nodes = {tulk::node_attr{}, point_of(500), point_of(501)};
  const auto r = submit(std::move(d));
  ASSERT_TRUE(r.has_value()) << tulk::fix::failure_of(r).text;
  EXPECT_EQ(r.value(), (tulk::submit_result{tulk::SubmitRes::Accepted, ""}));
  ASSERT_TRUE(apply());
  auto v = model.lock_read();
  EXPECT_TRUE(v._props.contains(tulk::prop_id{5, "note"}));
  ASSERT_TRUE(v._nodes.contains(500));
  ASSERT_TRUE(v._nodes.contains(501));
  EXPECT_TRUE(v._vertices.contains(501));  // the new end
  EXPECT_EQ(hist.body_count(), 104u);
  EXPECT_GT(model.loaded_bytes().load(), 0u);
}

// A short path is encoded in the fiber, a long one on the pool: either way
// the server gets the normalised body and the change lands from the first id.
TEST_F(CommitSubmit, ShortAndLongPathsSendTheNormalisedBody) {
  const std::size_t inner_counts[] = {2, 300};
  start([&](auto& p) {
    p.add("COMMIT", scripted_reply::header("OK 500:101:0"));
    p.add("COMMIT", scripted_reply::header("OK 1000:102:0"));
  });
  std::vector<std::string> expected;
  tulk::node_id first = 500;
  for (const std::size_t inner : inner_counts) {
    SCOPED_TRACE(inner);
    tulk::delta<tulk::add_edge_> d;
    d.left = {4, 0};
    d.nodes.emplace_back();
    for (std::size_t i = 0; i < inner; ++i) d.nodes.push_back(point_of(static_cast<std::uint32_t>(first + i)));
    tulk::delta<tulk::add_edge_> copy = d;
    expected.push_back(tulk_test::text_of(tulk::encode_delta(copy)));
    const auto r = submit(std::move(d));
    ASSERT_TRUE(r.has_value()) << tulk::fix::failure_of(r).text;
    EXPECT_EQ(r.value(), (tulk::submit_result{tulk::SubmitRes::Accepted, ""}));
    ASSERT_TRUE(apply());
    auto v = model.lock_read();
    EXPECT_TRUE(v._nodes.contains(first));
    EXPECT_TRUE(v._vertices.contains(static_cast<std::uint32_t>(first + inner - 1)));  // the new end
    first = 1000;
  }
  EXPECT_EQ(commit_bodies(), expected);
  EXPECT_EQ(hist.body_count(), 103u);
}

// A delta that does not normalise fails the fiber before anything is sent.
TEST_F(CommitSubmit, AnInvalidDeltaSendsNothing) {
  start([](auto&) {});
  tulk::delta<tulk::add_edge_> d;
  d.nodes = {point_of(500)};
  const auto r = submit(std::move(d));
  ASSERT_TRUE(r.has_exception());
  try {
    std::rethrow_exception(r.exception());
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("invalid delta: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(commit_bodies().empty());
  EXPECT_EQ(hist.body_count(), 101u);
}

TEST_F(CommitSubmit, ACommitNumberTheHistoryHoldsIsABadReply) {
  start([](auto& p) { p.add("COMMIT", scripted_reply::header("OK 500:99:0")); });
  tulk::delta<tulk::add_edge_> d;
  d.left = {4, 0};
  d.nodes = {tulk::node_attr{}, point_of(500)};
  const auto r = submit(std::move(d));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.has_exception());
  try {
    std::rethrow_exception(r.exception());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid reply: commit id 99");
  }
  EXPECT_EQ(hist.body_count(), 101u);
  EXPECT_TRUE(hist.tail().empty());
}

// The loads that the catch-up shares time their phases themselves: the
// snapshot's download, then its decoding; the commits' history encoding,
// download, decoding, and the step-wise applications (here four, of 2 ms
// each, for a reply of 2 MB).
TEST_F(CommitSubmit, TheLoadsTimeEachOfTheirPhases) {
  using namespace std::chrono_literals;
  const auto s = generated(2'000'000);
  start([&](auto& p) {
    p.add("GET.MODEL", scripted_reply::with_stream("OK", snapshot_of_size(7, 100'000)));
    p.add("GET.COMMITS", scripted_reply::with_stream("OK", s.bytes));
  });
  tulk::edge_model from_snapshot, from_commits;
  tulk::commit_history hist0;
  tulk::timer<3> ts;
  tulk::timer<4> tc;
  int steps = 0;
  const auto r = run([&](tulk::fiber_ctx& ctx) {
    const auto o =
        tulk::load_snapshot(ctx, io.get_executor(), pool.get_executor(), from_snapshot, api, conn, {}, 101, &ts);
    const bool ok = tulk::load_commits(ctx, io.get_executor(), pool.get_executor(), from_commits, hist0, api, conn,
                                       s.count, [&] {
                                         ++steps;
                                         std::this_thread::sleep_for(2ms);
                                         return true;
                                       }, &tc);
    return tulk::submit_result{o.commits == 7 && ok ? tulk::SubmitRes::Accepted : tulk::SubmitRes::Error, ""};
  });
  ASSERT_TRUE(r.has_value()) << tulk::fix::failure_of(r).text;
  EXPECT_EQ(r.value().first, tulk::SubmitRes::Accepted);
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(ts.phases()[0].count(), 0);
  EXPECT_GT(ts.phases()[1].count(), 0);
  EXPECT_GT(ts.phases()[2].count(), 0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GT(tc.phases()[i].count(), 0) << i;
  EXPECT_GE(tc.phases()[3], 4 * 2ms);
}

}  // namespace
