// The session against the scripted peer: a peer that answers the chain
// of a repository of n commits, and a session over the recording adapter
// that logs in as ann; generated commit streams and snapshots of a given
// size.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "corelib/model.hh"
#include "fix/session-impl.hh"
#include "fix/snapshot-cache.hh"
#include "recording-adapter.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/scripted-peer.hh"
#include "testutil/test-ca.hh"
#include "xdg-homes.hh"

namespace fix_testing {

namespace fs = std::filesystem;
using peer_session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;
using tulk_test::scripted_reply;


inline constexpr const char* kPeerCatalog = "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n";

// Generated commits back to back, until the stream holds at least `bytes`.
struct commit_stream {
  std::string bytes;
  std::uint64_t count = 0;
};
inline commit_stream generated(std::size_t bytes, std::uint64_t seed = 5) {
  tulk_test::repo_generator gen(seed, {.ends_on_own_nodes = false});
  commit_stream out;
  std::stringbuf sb;
  std::size_t size = 0;
  while (size < bytes) {
    const auto c = gen.next();
    std::stringbuf h;
    c.info.save(h);
    const std::string head = std::move(h).str();
    sb.sputn(head.data(), static_cast<std::streamsize>(head.size()));
    sb.sputn(c.delta.data(), static_cast<std::streamsize>(c.delta.size()));
    size += head.size() + c.delta.size();
    ++out.count;
  }
  out.bytes = std::move(sb).str();
  return out;
}

// A snapshot of n commits and nothing but one log line, of exactly `size`
// bytes.
inline std::string snapshot_of_size(std::uint32_t n, std::size_t size) {
  for (std::size_t log = size; log > size - 16; --log) {
    tulk::model_state st;
    st.commit_num = n;
    st.logs.push_back(std::string(size - (size - log) - 16, 'x'));
    std::stringbuf sb;
    EXPECT_TRUE(st.save(sb));
    std::string out = std::move(sb).str();
    if (out.size() == size) return out;
    if (out.size() < size) {
      st.logs.back().append(size - out.size(), 'x');
      std::stringbuf again;
      st.save(again);
      out = std::move(again).str();
      if (out.size() == size) return out;
    }
  }
  ADD_FAILURE() << "no snapshot of " << size << " bytes";
  return {};
}

inline std::string snapshot_bytes(const tulk::model_state& st) {
  std::stringbuf sb;
  EXPECT_TRUE(st.save(sb));
  return std::move(sb).str();
}

// One commit record (header and delta) of kind T by "other".
template <class T>
std::string commit_record(std::uint32_t id, std::uint32_t nid0, const tulk::delta<T>& d) {
  tulk::commit_info info{id, "other", 1'700'000'000'000, nid0, T::value};
  std::stringbuf sb;
  EXPECT_TRUE(info.save(sb));
  EXPECT_TRUE(tulk::delta_traits<T>::save(d, sb));
  return std::move(sb).str();
}

inline tulk::node_attr point_of(tulk::node_id n) { return {double(n), 2.0, 3.0, 1.0, 3}; }

class SessionPeer : public ::testing::Test {
 protected:
  SessionPeer() {
    ca.trust();  // before the loops make their TLS context
    loops = std::make_unique<session_loops>();
  }
  ~SessionPeer() override {
    std::weak_ptr<peer_session_type> weak = session;
    session.reset();
    window.reset();
    loops->run_until([&] { return weak.expired(); }, std::chrono::seconds(5));
    loops.reset();
    if (thread.joinable()) {
      guard.reset();
      boost::asio::post(peer_io, [this] { peer.reset(); });
      thread.join();
    }
  }

  // The replies of a repository of n commits; more adds replies after
  // these (a tag's replies are used in order), state replaces GET.STATE's.
  void start_peer(std::uint64_t n, scripted_reply model, std::string commits,
                  const std::function<void(tulk_test::scripted_peer&)>& more = {},
                  std::vector<scripted_reply> state = {scripted_reply::header("NO Not found.")},
                  const tulk_test::cert_files* cert = nullptr) {
    peer.emplace(peer_io, cert ? *cert : ca.server());
    peer->add("LOGIN", scripted_reply::header("OK 2:Ann Example"));
    peer->add("SELECT", scripted_reply::header("OK 2:1:" + std::to_string(n) + "::a repository"));
    peer->add("GET.CATALOG", scripted_reply::with_stream("OK", kPeerCatalog));
    for (auto& r : state) peer->add("GET.STATE", std::move(r));
    peer->add("GET.MODEL", std::move(model));
    peer->add("GET.COMMITS", scripted_reply::with_stream("OK", std::move(commits)));
    if (more) more(*peer);
    thread = std::thread([this] { peer_io.run(); });
  }
  // Runs fn on the peer's thread and returns its result; the future hands
  // it over with the ordering a polled flag would lack.
  template <class F>
  auto on_peer(F fn) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(peer_io, std::move(task));
    return result.get();
  }
  // The requests with their bodies and connection numbers, in order.
  std::vector<tulk_test::received_request> requests() {
    return on_peer([this] { return peer->requests(); });
  }
  // Runs fn on the GUI loop and waits for it.
  void on_gui(const std::function<void()>& fn) { loops->run_on_gui(fn); }
  std::vector<std::string> lines() {
    return on_peer([this] { return peer->lines(); });
  }
  std::uint16_t port() {
    return on_peer([this] { return peer->port(); });
  }
  // Logs in as ann and waits for the first load to end.
  void load() {
    session = std::make_shared<peer_session_type>(*loops);
    session->_args = tulk::fix::Session::Args{"ann", "pw", "127.0.0.1", port(), "brain", {}};
    window = std::make_unique<recording_window>();
    bool started = false;
    boost::asio::post(loops->gui, [&] {
      session->constructed(window.get());
      session->login();
      started = true;
    });
    ASSERT_TRUE(loops->run_until([&] {
      return started && ((session->stage() == tulk::fix::SessionStage::Ready && session->prelock_model() == 0) ||
                         window->has("critical_error") || window->has("ui_critical_error") || window->has("ui_ask"));
    }, std::chrono::seconds(120))) << calls();
  }
  // A repository whose first load is the snapshot st (of at least 101
  // commits); commits is the first GET.COMMITS reply.
  void open_model(const tulk::model_state& st, std::string commits = {},
                  const std::function<void(tulk_test::scripted_peer&)>& more = {}) {
    start_peer(st.commit_num, scripted_reply::with_stream("OK", snapshot_bytes(st)), std::move(commits), more);
    load();
  }
  // Waits until the model is free again (or a box came).
  bool wait_free() {
    return loops->run_until([&] { return session->prelock_model() == 0 || window->has("critical_error"); });
  }
  fs::path cache() const { return tulk::snapshot_cache_path("127.0.0.1", session->_args->port, "brain"); }
  std::string calls() const {
    std::string all;
    for (const auto& c : window->calls) all += c + "\n";
    return all;
  }

  tulk_test::TestCA ca;
  boost::asio::io_context peer_io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      std::in_place, peer_io.get_executor()};
  std::optional<tulk_test::scripted_peer> peer;
  std::thread thread;
  std::unique_ptr<session_loops> loops;
  std::unique_ptr<recording_window> window;
  std::shared_ptr<peer_session_type> session;
};

}  // namespace fix_testing
