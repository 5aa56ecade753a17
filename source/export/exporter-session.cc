// The session half of the export job: address, password, connection, TLS
// and protocol handshake, login and select.
#include <boost/asio/ip/address.hpp>

#include <iostream>
#include <sstream>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "export/exporter.hh"

namespace tulk::exporter {
namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

std::string connect_failure(const asio::ip::tcp::endpoint& ep, const std::error_code& ec) {
  return "unable to connect to [" + endpoint_text(ep) + "]: " + ec.message();
}

}  // namespace

void Exporter::prepare(fiber_ctx& ctx) {
  resolve(ctx);
  ask_password(ctx);
  connect(ctx);
  wait(ctx, _api.handshake(_conn));
  login(ctx);
  _repo_count = wait(ctx, _api.select(_conn, _args.repo)).commit_count;
}

void Exporter::resolve(fiber_ctx& ctx) {
  boost::system::error_code bad;
  const auto addr = asio::ip::make_address(_args.host, bad);
  if (!bad) {
    _server = {addr, _args.port};
    return;
  }
  if (!_resolver) _resolver.emplace(_io);
  std::error_code ec;
  auto found = _resolver->async_resolve(_args.host, "0", asio::ip::resolver_base::flags(), yield(ctx, &ec));
  if (ec) throw reported_error("unable to look up `" + _args.host + "': " + ec.message());
  TULK_INVARIANT(!found.empty());
  _addrs = std::make_shared<asio::ip::tcp::resolver::results_type>(std::move(found));
}

void Exporter::connect(fiber_ctx& ctx) {
  asio::ip::tcp::socket sock(_io);
  std::error_code ec;
  if (_server.port() != 0) {
    sock.async_connect(_server, yield(ctx, &ec));
    if (ec) throw reported_error(connect_failure(_server, ec));
  } else {
    bool connected = false;
    for (const auto& entry : *_addrs) {
      const asio::ip::tcp::endpoint ep(entry.endpoint().address(), _args.port);
      boost::system::error_code ignored;
      sock.close(ignored);
      sock.async_connect(ep, yield(ctx, &ec));
      if (!ec) {
        _server = ep;
        connected = true;
        break;
      }
      std::cerr << connect_failure(ep, ec) << '\n';
    }
    if (!connected) throw reported_error(str_glue("unable to connect to `", _args.host, ':', _args.port, "'").str());
  }
  _conn = client_end(std::move(sock), _tls, _args.host);
}

void Exporter::login(fiber_ctx& ctx) {
  for (int attempt = 1;; ++attempt) {
    const auto r = wait(ctx, _api.login(_conn, _args.user, _args.password));
    if (r.tier < 10) return;
    if (r.tier == 10) throw reported_error("login error: user locked");
    if (attempt >= MAX_LOGINS) throw reported_error("login error: " + r.gecos);
    std::cerr << "login error: " << r.gecos << '\n';
    _args.password.clear();
    ask_password(ctx);
  }
}

}  // namespace tulk::exporter
