// Accepting connections and telling the protocol sessions (TLS with the
// tag "tulk/1.1") from HTTPS and plain HTTP, which go to the HTTP front.
#include <openssl/ssl.h>

#include <boost/beast/core/detect_ssl.hpp>
#include <cstring>

#include "vovoro/server-priv.hh"

namespace tulk {

namespace asio = boost::asio;
namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using Conn = vovoro_server::PRIV::HttpConnection;

void vovoro_server::PRIV::do_accept() {
  acceptor.do_accept(cbw::make<Acceptor::AccOp>([this](const error_code& ec, tcp::socket&& socket) {
    if (ec) return print("accept err: ", ec.message());
    do_handshake(std::move(socket));
    if (stop_sig.level() == 0) do_accept();
  }));
}

void vovoro_server::PRIV::arm_guard(const std::shared_ptr<Conn>& c) {
  c->guard.expires_after(handshake_limit);
  c->guard.async_wait([weak = std::weak_ptr<Conn>(c)](const error_code& ec) {
    auto conn = weak.lock();
    if (ec || !conn) return;
    print("handshake err: ", "timed out");
    error_code ignored;
    if (conn->ssl_stream)
      conn->ssl_stream->lowest_layer().close(ignored);
    else
      conn->socket.close(ignored);
  });
}

void vovoro_server::PRIV::do_handshake(tcp::socket&& socket) {
  auto c = std::make_shared<Conn>(std::move(socket));
  arm_guard(c);
  boost::beast::async_detect_ssl(c->socket, c->buffer, [this, c](const error_code& ec, bool tls) {
    if (ec) {
      c->guard.cancel();
      del_session();
      return print("ssl detection err: ", ec.message());
    }
    on_detected(c, tls);
  });
}

void vovoro_server::PRIV::on_detected(const std::shared_ptr<Conn>& c, bool tls) {
  if (!tls) {
    c->guard.cancel();
    return http.redirect_to_ssl(std::move(c->socket), std::move(c->buffer));
  }
  c->ssl_stream.reset();
  c->ssl_stream.emplace(std::move(c->socket), ssl_ctx);
  c->ssl_stream->async_handshake(asio::ssl::stream_base::server, c->buffer.data(),
                                 [this, c](const error_code& ec, std::size_t used) {
                                   if (ec) {
                                     c->guard.cancel();
                                     del_session();
                                     return print("handshake err: ", ec.message());
                                   }
                                   on_handshake(c, used);
                                 });
}

void vovoro_server::PRIV::on_handshake(const std::shared_ptr<Conn>& c, std::size_t used) {
  c->guard.cancel();
  if (used != c->buffer.size()) {
    del_session();
    return print("handshake err: ", "lost buffer");
  }
  c->buffer.consume(c->buffer.size());
  const unsigned char* name = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c->ssl_stream->native_handle(), &name, &len);
  if (len != 8 || std::memcmp(name, "tulk/1.1", 8) != 0) return http.serve(std::move(*c->ssl_stream), std::move(c->buffer));

  auto s = std::make_shared<Session>();
  add_session(s);
  // The stream stays a member of the connection record, which it keeps
  // alive.
  server_end end(std::shared_ptr<connection::tls_stream>(c, &*c->ssl_stream));
  recv_request(*s, std::move(end));
}

}  // namespace tulk
