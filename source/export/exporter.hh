// One export run of tulk-export: inside one fiber on the event loop it
// connects to the server, handshakes, logs in (asking for the password when
// needed), selects the repository and hands the downloaded commits to a
// writer on the worker pool.
//
//   Exporter ex(std::move(args));
//   tulk::future<int> job = ex.run();   // starts when the loop runs
//   ex.io().run();
//   ex.pool().join();                   // then read the job's result
//
// Threads: the job, name lookup, connection and protocol traffic run on the
// event-loop thread (the one calling io().run()); encoding, decoding and
// writing on the pool, one job at a time; the password is read on a strand
// of the pool. Failures that end the job are printed once as "fatal: ..."
// on stderr and give the result 1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "corelib/connection.hh"
#include "corelib/fiber.hh"
#include "corelib/future.hh"
#include "corelib/server-connect.hh"
#include "corelib/vivev-api.hh"
#include "export/args.hh"

namespace tulk::exporter {

namespace asio = boost::asio;

class Exporter {
 public:
  // Logins tried per run, a configured password included.
  static constexpr int MAX_LOGINS = 3;

  // Makes the event loop, the pool of two threads and the TLS context.
  explicit Exporter(export_args&& args);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Spawns the export job on the event loop: 0 on success, 1 after a fatal
  // failure (already printed).
  future<int> run();

  asio::io_context& io() noexcept { return _io; }
  asio::thread_pool& pool() noexcept { return _pool; }
  const export_args& args() const noexcept { return _args; }

  // The steps of the job (exporter-session.cc, exporter-passwd.cc,
  // raw-export.cc). They throw tulk::reported_error or the error of a
  // request.
  void prepare(fiber_ctx& ctx);
  std::string get_passwd(fiber_ctx& ctx, std::error_code& ec);
  void run_impl(fiber_ctx& ctx);
  void run_impl_raw(fiber_ctx& ctx);

 private:
  void resolve(fiber_ctx& ctx);
  void ask_password(fiber_ctx& ctx);
  void connect(fiber_ctx& ctx);
  void login(fiber_ctx& ctx);
  // Settles the commit count against the repository's n.
  void check_count();
  // Awaits fut on the event loop.
  template <class T>
  T wait(fiber_ctx& ctx, future<T>&& fut) {
    return fiber(_io.get_executor(), std::move(fut)).async_wait(yield(ctx));
  }

  export_args _args;
  asio::io_context _io{1};
  asio::thread_pool _pool{2};
  asio::ssl::context _tls;
  asio::strand<asio::thread_pool::executor_type> _read_strand;
  server_connector _server{_io};
  client_end _conn;
  std::uint64_t _repo_count = 0;
  vivev_api _api;
};

}  // namespace tulk::exporter
