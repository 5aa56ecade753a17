/*
 * Turns a host and port into a connected TCP socket, suspending the calling fiber while it waits.
 * resolve() fills either _addr, for a literal address, or _addrs, for a name; connect() then reads
 * them, so it has to come second. A nonzero port in _addr means the endpoint is settled, and both
 * methods then skip the search.
 */
#include "corelib/server-connect.hh"

#include <boost/asio/ip/address.hpp>

#include <iostream>
#include <sstream>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk {
namespace {

namespace asio = boost::asio;

std::string connect_failure(const asio::ip::tcp::endpoint& ep, const std::error_code& ec) {
  std::ostringstream os;
  os << "unable to connect to [" << ep << "]: " << ec.message();
  return os.str();
}

}  // namespace

void server_connector::resolve(fiber_ctx& ctx, const std::string& host, std::uint16_t port) {
  boost::system::error_code bad;
  const auto addr = asio::ip::make_address(host, bad);
  if (!bad) {
    _addr = {addr, port};
    return;
  }
  if (_addr.port() != 0) return;  // a name that worked before
  if (!_resolver) _resolver.emplace(_io);
  std::error_code ec;
  // The service "0" is a placeholder: only addresses are kept, and connect() pairs each with its
  // own port.
  auto found = _resolver->async_resolve(host, "0", asio::ip::resolver_base::flags(), yield(ctx, &ec));
  if (ec) throw reported_error("unable to look up `" + host + "': " + ec.message());
  TULK_INVARIANT(!found.empty());
  // Reached only after a successful lookup, so a failed one leaves the earlier list intact.
  _addrs.clear();
  for (const auto& entry : found) _addrs.push_back(entry.endpoint().address());
}

void server_connector::use_addresses(std::vector<boost::asio::ip::address> addrs) {
  TULK_INVARIANT(!addrs.empty());
  _addrs = std::move(addrs);
  // Port 0 again, so the next connect() walks the new list instead of reusing the earlier
  // endpoint.
  _addr = {};
}

asio::ip::tcp::socket server_connector::connect(fiber_ctx& ctx, const std::string& host, std::uint16_t port) {
  asio::ip::tcp::socket sock(_io);
  std::error_code ec;
  if (_addr.port() != 0) {
    sock.async_connect(_addr, yield(ctx, &ec));
    if (ec) throw reported_error(connect_failure(_addr, ec));
    return sock;
  }
  // A name often has an address the server does not listen on (localhost
  // as ::1 beside 127.0.0.1): its failure matters only when none connects.
  std::vector<std::string> failures;
  for (const auto& addr : _addrs) {
    const asio::ip::tcp::endpoint ep(addr, port);
    boost::system::error_code ignored;
    // async_connect opens a closed socket for the endpoint's protocol; one left open for ::1 could
    // not reach 127.0.0.1.
    sock.close(ignored);
    sock.async_connect(ep, yield(ctx, &ec));
    if (!ec) {
      _addr = ep;
      for (const auto& failure : failures) print(failure);
      return sock;
    }
    failures.push_back(connect_failure(ep, ec));
  }
  for (const auto& failure : failures) std::cerr << failure << '\n';
  throw reported_error(str_glue("unable to connect to `", host, ':', port, "'").str());
}

}  // namespace tulk
