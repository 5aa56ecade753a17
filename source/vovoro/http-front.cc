/*
 * Wraps accepted sockets in connections, picks the handler for each request, and keeps weak
 * references to the connections so that a stop can reach them. The HTTPS list is guarded by
 * _open_mtx; the plain one has no lock and belongs to the home loop. stop() raises _stopping
 * before it walks either list.
 */
#include "vovoro/http-front.hh"

#include <algorithm>

#include "vovoro/env.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-documents.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/http-redirect.hh"
#include "vovoro/seconds-setting.hh"

namespace tulk::http_PRIV {

http_limits http_limits::from_environment() {
  http_limits l;
  l.header_time = seconds_setting("TULK_HTTP_HEADER_TIMEOUT", l.header_time);
  l.idle_time = seconds_setting("TULK_HTTP_IDLE_TIMEOUT", l.idle_time);
  l.body_time = seconds_setting("TULK_HTTP_BODY_TIMEOUT", l.body_time);
  l.park_time = seconds_setting("TULK_HTTP_PARK_TIMEOUT", l.park_time);
  return l;
}

// Members are built in declaration order, so _api gets a front whose limits, logins and throttles
// exist but whose connection lists and _stopping do not; its constructor must not touch those.
http_front::http_front(vovoro_env& e, boost::asio::thread_pool& p, executor h)
    : env(e), pool(p), home(h), limits(http_limits::from_environment()), logins(e), _api(*this) {}

http_front::~http_front() = default;

void http_front::serve(connection::tls_stream&& stream, boost::beast::flat_buffer&& buffer,
                       boost::asio::io_context& loop) {
  // An answer goes out whole at once; waiting to fill a segment only adds
  // latency.
  error_code ignored;
  stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<https_connection>(*this, std::move(stream), std::move(buffer), loop.get_executor());
  {
    std::lock_guard lk(_open_mtx);
    _open.add(c);
  }
  c->start();
}

template <class C>
void http_front::open_list<C>::add(const std::shared_ptr<C>& c) {
  // With 64 entries of which 50 are alive, 14 are erased and the next sweep waits for 100 entries.
  if (items.size() >= compact_at) {
    std::erase_if(items, [](const auto& weak) { return weak.expired(); });
    compact_at = std::max<std::size_t>(64, 2 * items.size());
  }
  items.push_back(c);
}

void http_front::redirect_to_ssl(tcp::socket&& socket, boost::beast::flat_buffer&& buffer) {
  auto c = std::make_shared<plain_http_connection>(std::move(socket), std::move(buffer));
  _plain.add(c);
  c->start(limits, env.server_name);
  // A stop that has already emptied _plain will not see this connection, so it is stopped here.
  if (_stopping) c->stop();
}

body_admission http_front::admit_body(https_connection& c) { return _api.admit_body(c); }

void http_front::stop() {
  _stopping.store(true, std::memory_order_release);
  _api.stop();
  std::vector<std::weak_ptr<https_connection>> open;
  {
    // Swapped out under the lock and walked without it, so serve() on other loops waits only
    // briefly. A connection added after the swap is not found below, but stopping() is already
    // true for it.
    std::lock_guard lk(_open_mtx);
    open.swap(_open.items);
  }
  for (const auto& weak : open)
    if (const auto c = weak.lock()) c->stop_if_idle();
  for (const auto& weak : _plain.items)
    if (const auto c = weak.lock()) c->stop();
  _plain.items.clear();
}

std::unique_ptr<HttpResponse> http_front::handle_http_root(const request& req) {
  const HttpSession* s = logins.check_http_auth(req);
  return http_redirect(req, env.server_name, root_location(s ? &s->tier : nullptr));
}

// Must agree with route(): an API target missed here would be handled off the home loop. "/api"
// without the final slash counts as a document.
bool http_front::routed_home(const request& req) {
  const std::string_view target = sv(req.target());
  return target == "/" || target.starts_with("/api/");
}

void http_front::route(https_connection& c) {
  const request& req = c.req();
  const std::string_view target = sv(req.target());
  if (target == "/") return c.write_response(handle_http_root(req));
  if (target.starts_with("/api/")) return _api.handle_api_request(c);
  // The document root and the server's name are fixed once configured.
  c.write_response(handle_data_request(req, env.document_root, env.server_name));
}

}  // namespace tulk::http_PRIV
