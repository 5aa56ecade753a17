#include "vovoro/server.hh"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "corelib/print.hh"
#include "vovoro/env.hh"

namespace tulk {

namespace asio = boost::asio;
using asio::ip::tcp;

class vovoro_server::PRIV {
 public:
  PRIV() : env(std::make_shared<vovoro_env>()), pool(std::max(1u, std::thread::hardware_concurrency())) {}

  void listen(const std::string& host, uint16_t port);
  void close_listener() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  }

  std::shared_ptr<vovoro_env> env;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::thread_pool pool;
  std::optional<tcp::acceptor> acceptor;

 private:
  void accept();
};

namespace {

// Keeps a connection open, reading and dropping what the peer sends, until
// the peer closes it or the event loop goes away.
void hold_open(std::shared_ptr<tcp::socket> socket) {
  auto buffer = std::make_shared<std::array<char, 512>>();
  socket->async_read_some(asio::buffer(*buffer), [socket, buffer](boost::system::error_code ec, size_t) {
    if (!ec) hold_open(socket);
  });
}

// The reason of the oldest error on OpenSSL's queue (the cause; the later
// ones only name the layers it passed); empties the queue.
std::string tls_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (ERR_SYSTEM_ERROR(e)) return std::strerror(ERR_GET_REASON(e));
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : str_glue("error ", e).str();
}

}  // namespace

void vovoro_server::PRIV::listen(const std::string& host, uint16_t port) {
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) report("resolve(`", host, ':', port, "'): ", ec.message());
  for (const auto& entry : endpoints) {
    tcp::acceptor a(ioc);
    a.open(entry.endpoint().protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      print("listening on ", entry.endpoint());
      acceptor.emplace(std::move(a));
      accept();
      return;
    }
  }
  report("bind(`", host, ':', port, "'): ", ec.message());
}

void vovoro_server::PRIV::accept() {
  acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;  // the listener was closed
    hold_open(std::make_shared<tcp::socket>(std::move(socket)));
    accept();
  });
}

vovoro_server::vovoro_server(Args&& args) : _args(std::move(args)), _priv(std::make_unique<PRIV>()) {}

vovoro_server::~vovoro_server() = default;

void vovoro_server::configure() {
  vovoro_env& env = *_priv->env;
  env.prepare(_args.dir);
  SSL_CTX* tls = _priv->tls.native_handle();
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(tls, env.cert_path.c_str()) != 1)
    throw CliErrorMsg("use_certificate_file(`", env.cert_path, "'): ", tls_error());
  if (SSL_CTX_use_PrivateKey_file(tls, env.key_path.c_str(), SSL_FILETYPE_PEM) != 1)
    throw CliErrorMsg("use_private_key_file(`", env.key_path, "'): ", tls_error());
}

int vovoro_server::run() {
  PRIV& p = *_priv;
  auto work = asio::make_work_guard(p.ioc);
  if (_args.port) p.listen(_args.host, _args.port);

  // The signal thread. The set stays registered until run() returns, so a
  // late signal cannot kill the process during the final save.
  asio::io_context signal_ioc;
  asio::signal_set signals(signal_ioc, SIGINT, SIGTERM);
  std::atomic<bool> forced = false;
  std::optional<std::chrono::steady_clock::time_point> last_interrupt;
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](boost::system::error_code ec, int sig) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      if (sig == SIGTERM || (last_interrupt && now - *last_interrupt < std::chrono::seconds(2))) {
        forced = true;
        p.ioc.stop();
        return;
      }
      last_interrupt = now;
      asio::post(p.ioc, [&] {
        p.close_listener();
        work.reset();
      });
      wait_signal();
    });
  };
  wait_signal();
  std::thread signal_thread([&] { signal_ioc.run(); });

  std::thread save_thread([env = p.env] {
    print("begin save thread");
    while (env->save_configs()) {
    }
    print("end save thread");
  });

  print("before run");
  std::exception_ptr failure;
  size_t events = 0;
  try {
    events = p.ioc.run();
  } catch (...) {
    failure = std::current_exception();
  }
  print("server stopped normally, ", events, " events.");
  signal_ioc.stop();
  signal_thread.join();
  p.env->save_configs_end();
  save_thread.join();
  print("after run");
  p.pool.join();
  if (failure) std::rethrow_exception(failure);
  if (forced) {
    std::cerr << "forced stop\n" << std::flush;
    return 1;
  }
  return p.env->all_saved() ? 0 : 1;
}

void vovoro_server::emergency() {}

}  // namespace tulk
