// The floor of a desktop client's commit in the benchmarks: a bare client
// on a plain logged-in connection (TLS, loopback) that sends one COMMIT or
// GET.COMMITS and waits for its reply, nothing else in between. Single
// thread: each call runs the client's own io_context until its reply is
// in. Errors: a failed connect, login or request throws.
//
//   tulk_test::floor_client c(peer.port(), "bench", "pw", "bench");
//   const double rtt = c.commit(delta, 101, 0);
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "corelib/cb-wrapper.hh"
#include "corelib/commit.hh"
#include "corelib/delta-body.hh"
#include "corelib/record-file.hh"
#include "corelib/tls-context.hh"
#include "corelib/vivev-api.hh"

namespace tulk_test {

// Runs io until the future is ready; its value.
template <class T>
T wait(boost::asio::io_context& io, tulk::future<T>&& f) {
  std::optional<tulk::likely<T>> got;
  std::move(f).async_wait(io.get_executor(), [&](tulk::likely<T>&& r) { got.emplace(std::move(r)); });
  while (!got) io.run_one();
  io.restart();
  if (!got->has_value()) throw std::runtime_error("request failed");
  return std::move(*got).get();
}

class floor_client {
 public:
  floor_client(std::uint16_t port, const std::string& user, const std::string& password, const std::string& repo)
      : _ctx(tulk::connection::client_tls_context()), _end(_io.get_executor(), _ctx, "127.0.0.1") {
    namespace cbw = tulk::cb_wrapper_PRIV;
    std::optional<boost::system::error_code> done;
    _end->do_connect_cli({boost::asio::ip::make_address("127.0.0.1"), port},
                         cbw::make<tulk::connection::impl::ConnOp>([&](const boost::system::error_code& ec) { done = ec; }));
    while (!done) _io.run_one();
    _io.restart();
    if (*done) throw std::runtime_error("connect failed");
    wait(_io, _api.handshake(_end));
    wait(_io, _api.login(_end, user, password));
    wait(_io, _api.select(_end, repo));
  }

  // Seconds from encoding the delta to the COMMIT's reply.
  template <class T>
  double commit(tulk::delta<T> d, std::uint64_t base, std::uint64_t tip) {
    const auto t0 = clock_type::now();
    tulk::mem_file body = tulk::encode_delta(d);
    wait(_io, _api.commit(_end, T::value, std::move(body), base, tip));
    return since(t0);
  }

  // Seconds from encoding the history to the GET.COMMITS reply's end.
  double get_commits(const tulk::commit_history& hist, std::uint64_t upto) {
    const auto t0 = clock_type::now();
    wait(_io, _api.get_commits(_end, tulk::mem_file(tulk::serialize_record(hist)), upto));
    return since(t0);
  }

 private:
  using clock_type = std::chrono::steady_clock;
  static double since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  }

  boost::asio::io_context _io;
  boost::asio::ssl::context _ctx;
  tulk::client_end _end;
  tulk::vivev_api _api;
};

}  // namespace tulk_test
