// Finding and reaching a client program's server: a literal address is
// used as it is, a name is looked up once (the resolver and its results
// kept), its addresses tried in order; the first one that accepts stays
// the server's address for every later connection of the run.
//
//   tulk::server_connector sc(io);
//   sc.resolve(ctx, host, port);                // throws reported_error
//   boost::asio::ip::tcp::socket s = sc.connect(ctx, host, port);
//
// Errors (tulk::reported_error): "unable to look up `H': <why>",
// "unable to connect to [A:P]: <why>" for a known address, and "unable to
// connect to `H:P'" after every looked-up address failed, each of those
// failures then also written on stderr as "unable to connect to [A:P]: <why>";
// when a later address connects, the failures before it are debug lines only.
// Runs in a fiber on the io_context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/fiber.hh"

namespace tulk {

class server_connector {
 public:
  explicit server_connector(boost::asio::io_context& io) : _io(io) {}

  void resolve(fiber_ctx& ctx, const std::string& host, std::uint16_t port);
  boost::asio::ip::tcp::socket connect(fiber_ctx& ctx, const std::string& host, std::uint16_t port);
  // The addresses of a name as if looked up, tried in this order (for
  // callers that found them elsewhere, and tests).
  void use_addresses(std::vector<boost::asio::ip::address> addrs);
  // Port 0 until an address is known.
  const boost::asio::ip::tcp::endpoint& endpoint() const noexcept { return _addr; }
  // Lets the event loop end: drops the resolver.
  void reset() noexcept { _resolver.reset(); }

 private:
  boost::asio::io_context& _io;
  std::optional<boost::asio::ip::tcp::resolver> _resolver;
  std::vector<boost::asio::ip::address> _addrs;
  boost::asio::ip::tcp::endpoint _addr;
};

}  // namespace tulk
