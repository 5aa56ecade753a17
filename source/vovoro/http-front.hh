// The HTTP side of the server: HTTPS connections, the plain-HTTP
// redirect, the routing of requests to the site root, the API and the
// documents, and the graceful stop of idle connections.
//
// The front is the narrow handle through which connections and handlers
// reach the server: the environment, the worker pool, the event loop's
// executor, the limits and the web logins. The server's internals own it,
// keep accepting and choosing the protocol, and hand it finished TLS
// streams and plain sockets.
//
// Threads: an HTTPS connection runs on the loop its socket belongs to (a
// network thread, or the main loop); documents are answered there. The
// site root and the API, with the web logins, the relay and the figures,
// live on the main loop (home) only: the connection hands such a request
// over and takes its answer back (https_connection). serve(), stopping()
// and route() of a document: any loop; the rest: home. Work on the pool
// comes back through run_on_pool (pool-job.hh) before it touches a
// connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "vovoro/http-api.hh"
#include "vovoro/http-logins.hh"
#include "vovoro/http-response.hh"
#include "vovoro/login-throttle.hh"

namespace tulk {

class vovoro_env;

namespace http_PRIV {

class https_connection;
class plain_http_connection;

struct http_limits {
  std::size_t header_bytes = 8192;
  std::size_t body_bytes = 1 << 20;
  std::size_t upload_bytes = std::size_t(512) << 20;  // an admitted data PUT
  std::chrono::milliseconds header_time{30000};  // TULK_HTTP_HEADER_TIMEOUT (seconds)
  std::chrono::milliseconds idle_time{120000};   // TULK_HTTP_IDLE_TIMEOUT
  std::chrono::milliseconds body_time{60000};    // TULK_HTTP_BODY_TIMEOUT
  std::chrono::milliseconds park_time{600000};   // TULK_HTTP_PARK_TIMEOUT: a download waiting for its upload

  // The defaults, with the times the environment sets.
  static http_limits from_environment();
};

class http_front {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor = boost::asio::io_context::executor_type;

  http_front(vovoro_env& env, boost::asio::thread_pool& pool, executor home);
  ~http_front();
  http_front(const http_front&) = delete;
  http_front& operator=(const http_front&) = delete;

  // Serves HTTPS on a stream whose handshake is done, on loop (that of its
  // socket); buffer holds what was read ahead.
  void serve(connection::tls_stream&& stream, boost::beast::flat_buffer&& buffer, boost::asio::io_context& loop);
  // Answers the one request of a plain-HTTP connection with a 301 to
  // HTTPS; buffer holds its first bytes.
  void redirect_to_ssl(tcp::socket&& socket, boost::beast::flat_buffer&& buffer);

  // Graceful stop: connections waiting between requests close now, the
  // others after their answer; no further request is read.
  void stop();
  bool stopping() const { return _stopping.load(std::memory_order_acquire); }

  // Called once a request's header has come and its body has not: an
  // upload whose credential opens its project may send upload_bytes; a
  // refused one has been answered (401 or 429, the body unread, the
  // connection ending); one whose password is being checked hears later
  // (https_connection::body_admitted, or an answer).
  body_admission admit_body(https_connection& c);
  // Whether a request is answered on the main loop (the site root, the
  // API), not on its connection's loop.
  static bool routed_home(const request& req);
  // Answers the request a connection has read: on home when routed_home,
  // otherwise on the connection's loop.
  void route(https_connection& c);
  // The site root: a 302 to the page that fits the request's web login.
  std::unique_ptr<HttpResponse> handle_http_root(const request& req);

  vovoro_env& env;
  boost::asio::thread_pool& pool;
  const executor home;
  const http_limits limits;
  web_logins logins;
  // Refused passwords of the web login and of the protocol's LOGIN (any
  // thread).
  const std::shared_ptr<login_throttle> throttle = login_throttle::make();
  // Refused project passwords (Basic credentials, catalog uploads), keyed
  // by project name (any thread).
  const std::shared_ptr<login_throttle> project_throttle = login_throttle::make();
  // The loaded repositories; set by the server.
  repositories repos;

 private:
  http_api _api;
  // Kept weakly, to be found at a stop; expired ones are dropped once
  // the lists have doubled.
  template <class C>
  struct open_list {
    std::vector<std::weak_ptr<C>> items;
    std::size_t compact_at = 64;
    void add(const std::shared_ptr<C>& c);
  };
  std::mutex _open_mtx;  // HTTPS connections start on every loop
  open_list<https_connection> _open;  // under _open_mtx
  open_list<plain_http_connection> _plain;
  std::atomic<bool> _stopping{false};
};

}  // namespace http_PRIV
}  // namespace tulk
