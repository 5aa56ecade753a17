// tulk::Acceptor: the server's TCP listener on a list of host and port
// pairs, handing out accepted plain TCP sockets one at a time (TLS and the
// choice of protocol are the server's business).
//
//   acc.addresses.push_back({"localhost", 4433});
//   acc.backlog = 10;
//   acc.do_listen(cb_wrapper_PRIV::make<Acceptor::AsyncOp>(on_listen));
//   acc.do_accept(cb_wrapper_PRIV::make<Acceptor::AccOp>(on_socket));
//
// A host is a numeric IPv4 or IPv6 address or a name, which is resolved and
// listened on at every address it stands for. do_listen succeeds when at
// least one socket listens; it gives not found for an empty list or when
// two or more addresses all failed, and the one error of a single address
// that failed. Every do_accept arms each idle listening socket once;
// connections that arrive while no callback waits are kept and handed to
// later calls in arrival order. close() stops listening for good and
// completes waiting callbacks with operation aborted.
//
// Callbacks are one-shot operations (cb-wrapper.hh), owned by the acceptor
// until called; the destructor destroys those it holds uncalled. No
// completion runs inside the call that started it, except that the listen
// callback of a resolved name is called from the last resolution's
// completion. Threads: no lock; call everything on the thread that runs the
// executor, where all completions run. Debug lines: "listen error: ",
// "resolve error: " and "Listener: " with the error's message.
#pragma once

#include "corelib/cb-wrapper.hh"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tulk {

class Acceptor {
 public:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  class AsyncOp : public cb_wrapper_PRIV::op_base<void(const error_code&)> {};
  class AccOp : public cb_wrapper_PRIV::op_base<void(const error_code&, tcp::socket&&)> {};

  explicit Acceptor(const boost::asio::any_io_executor& ex);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The addresses to listen on; do_listen consumes them.
  std::deque<std::pair<std::string, std::uint16_t>> addresses;
  // The listen backlog; below 0 lets the system choose its maximum.
  int backlog = -1;

  void do_listen(std::unique_ptr<AsyncOp>&& op);
  void do_accept(std::unique_ptr<AccOp>&& op);
  // Throws std::system_error when the system fails to close a listening
  // socket; the sockets not yet closed stay.
  void close();

  // One listen attempt: open, reuse the address, bind, listen.
  void try_addr(const tcp::endpoint& ep, error_code& ec);

  // The endpoints listened on, in the order they were opened.
  std::vector<tcp::endpoint> local_endpoints() const;

 private:
  class PRIV;
  std::shared_ptr<PRIV> _p;
};

}  // namespace tulk
