// A scripted_peer on an io thread of its own, for tests and benchmarks
// whose client runs on other threads (a session's GUI loop, a pool). The
// peer is made, scripted, asked and dropped on its thread; every call here
// waits for that step and hands back its value or exception.
//
//   tulk_test::peer_thread peer(ca.server());
//   peer.add_first_load("OK 2:1:101::bench", scripted_reply::with_stream("OK", snapshot));
//   peer.add("COMMIT", scripted_reply::header("OK 2000000:101:0"));
//   ... connect to 127.0.0.1:peer.port() ...
//   for (const auto& line : peer.lines()) ...
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "testutil/scripted-peer.hh"

namespace tulk_test {

class peer_thread {
 public:
  // The catalog of the first load when none is given: one small channel.
  static constexpr const char* kCatalog = "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n";

  explicit peer_thread(const cert_files& cert);
  ~peer_thread();
  peer_thread(const peer_thread&) = delete;
  peer_thread& operator=(const peer_thread&) = delete;

  // Runs fn(peer) on the peer's thread and waits for it.
  template <class Fn>
  auto on_peer(Fn&& fn) -> std::invoke_result_t<Fn&, scripted_peer&> {
    using T = std::invoke_result_t<Fn&, scripted_peer&>;
    std::promise<T> done;
    boost::asio::post(_io, [&] {
      try {
        if constexpr (std::is_void_v<T>) {
          fn(*_peer);
          done.set_value();
        } else {
          done.set_value(fn(*_peer));
        }
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    return done.get_future().get();
  }

  // One more reply for tag, after those it has.
  void add(const std::string& tag, scripted_reply r);
  // The replies of a client's first load: LOGIN, SELECT (select_line),
  // GET.CATALOG, GET.STATE "none yet" and GET.MODEL (model).
  void add_first_load(const std::string& select_line, scripted_reply model, const std::string& login_line = "OK 2:Bench",
                      const std::string& catalog = kCatalog);
  std::uint16_t port();
  // The request lines, in order.
  std::vector<std::string> lines();
  std::vector<received_request> requests();

 private:
  boost::asio::io_context _io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard;
  std::optional<scripted_peer> _peer;
  std::thread _thread;
};

}  // namespace tulk_test
