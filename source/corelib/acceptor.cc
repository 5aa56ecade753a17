/*
 * Opens listening sockets, accepts connections on them and hands these to waiting callbacks. The
 * running state lives in PRIV; accept, resolve and timer handlers hold it weakly, so they can
 * outlive the acceptor. do_listen() opens numeric addresses at once and resolves names first, with
 * resolved() finishing the operation after the last answer. do_accept() takes a kept connection or
 * queues its callback and arms the idle sockets, whose completions in accepted() serve the oldest
 * callback or fill ready.
 */
#include "corelib/acceptor.hh"

#include "corelib/print.hh"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <system_error>

namespace tulk {

namespace asio = boost::asio;
using error_code = Acceptor::error_code;
using tcp = Acceptor::tcp;

// The listener's state, shared with its running operations (as weak
// pointers), so that completions arriving after the acceptor went do
// nothing.
class Acceptor::PRIV : public std::enable_shared_from_this<Acceptor::PRIV> {
 public:
  explicit PRIV(const asio::any_io_executor& ex) : ex(ex), retry(ex) {}

  template <class Op, class... A>
  void post_complete(std::unique_ptr<Op>&& op, A&&... args) {
    // Going through the executor keeps the callback out of the caller's own stack; op and the
    // arguments are moved into the handler, which owns them until it runs.
    asio::post(ex, [op = std::move(op), ... a = std::forward<A>(args)]() mutable {
      cb_wrapper_PRIV::complete(std::move(op), std::move(a)...);
    });
  }

  void try_addr(const tcp::endpoint& ep, error_code& ec);
  void resolved(const error_code& ec, const tcp::resolver::results_type& res, std::uint16_t port);
  void arm_idle();
  void accepted(std::size_t i, const error_code& ec, tcp::socket&& s);

  asio::any_io_executor ex;
  std::vector<tcp::acceptor> sockets;
  // Indexes into sockets with no accept running. An index is taken out when armed and put back by
  // accepted(), so a socket has at most one accept outstanding.
  std::deque<std::size_t> idle;
  std::deque<std::unique_ptr<AccOp>> waiting;
  std::deque<std::pair<error_code, tcp::socket>> ready;
  std::unique_ptr<AsyncOp> listen_op;
  std::unique_ptr<tcp::resolver> resolver;
  asio::steady_timer retry;  // re-arms the sockets after accept errors
  int backlog = -1;
  std::size_t listening = 0, pending = 0, given = 0;
  // For a single address: its last error and how many addresses it gave.
  error_code last_error;
  std::size_t last_count = 0;
  bool closed = false;
};

Acceptor::Acceptor(const asio::any_io_executor& ex) : _p(std::make_shared<PRIV>(ex)) {}

Acceptor::~Acceptor() {
  // Operations still running find the state gone and do nothing.
  error_code ignored;
  for (auto& s : _p->sockets) s.close(ignored);
  for (auto& r : _p->ready) r.second.close(ignored);
  _p->waiting.clear();
  _p->listen_op.reset();
  if (_p->resolver) _p->resolver->cancel();
  _p->retry.cancel();
}

void Acceptor::try_addr(const tcp::endpoint& ep, error_code& ec) {
  _p->backlog = backlog;
  _p->try_addr(ep, ec);
}

void Acceptor::PRIV::try_addr(const tcp::endpoint& ep, error_code& ec) {
  tcp::acceptor s(ex);
  ec.clear();
  s.open(ep.protocol(), ec);
  // An IPv6 socket takes only IPv6, so that a name standing for both
  // families listens on both with the same port.
  if (!ec && ep.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(ep, ec);
  if (!ec) s.listen(backlog < 0 ? asio::socket_base::max_listen_connections : backlog, ec);
  // ec keeps the cause for the caller, so closing uses a separate error code.
  if (ec) {
    error_code ignored;
    s.close(ignored);
    print("listen error: ", ec.message());
    return;
  }
  sockets.push_back(std::move(s));
  idle.push_back(sockets.size() - 1);
  ++listening;
}

void Acceptor::do_listen(std::unique_ptr<AsyncOp>&& op) {
  PRIV& p = *_p;
  p.backlog = backlog;
  if (addresses.empty()) return p.post_complete(std::move(op), error_code(asio::error::not_found));
  p.given = addresses.size();
  std::vector<std::pair<std::string, std::uint16_t>> names;
  while (!addresses.empty()) {
    auto [host, port] = std::move(addresses.front());
    addresses.pop_front();
    error_code ec;
    // Parsing decides what the host is: text that is no numeric address is set aside as a name to
    // resolve.
    const asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) {
      names.emplace_back(std::move(host), port);
      continue;
    }
    p.try_addr(tcp::endpoint(addr, port), p.last_error);
    p.last_count = 1;
  }
  if (names.empty()) {
    // One working listener is enough for success, whatever else failed. Otherwise several
    // addresses give not found, and a single one its own error.
    const error_code result = p.listening ? error_code() : p.given >= 2 ? error_code(asio::error::not_found)
                                                                        : p.last_error;
    return p.post_complete(std::move(op), result);
  }
  p.resolver = std::make_unique<tcp::resolver>(p.ex);
  p.pending = names.size();
  p.listen_op = std::move(op);
  std::weak_ptr<PRIV> weak = _p;
  for (auto& [host, port] : names) {
    // The service "0" only completes the lookup; the wanted port travels in the handler and is
    // combined with each resolved address.
    p.resolver->async_resolve(host, "0", [weak, port = port](const error_code& ec, tcp::resolver::results_type res) {
      if (auto self = weak.lock()) self->resolved(ec, res, port);
    });
  }
}

void Acceptor::PRIV::resolved(const error_code& ec, const tcp::resolver::results_type& res, std::uint16_t port) {
  --pending;
  if (ec) {
    print("resolve error: ", ec.message());
    last_error = ec;
    last_count = 0;
  } else if (!closed) {
    last_count = res.size();
    for (const auto& entry : res) try_addr(tcp::endpoint(entry.endpoint().address(), port), last_error);
  }
  // Other names are still being resolved; the last answer to arrive decides the result for all.
  if (pending) return;
  resolver.reset();
  std::unique_ptr<AsyncOp> op = std::move(listen_op);
  if (!op) return;
  error_code result;
  if (closed)
    result = asio::error::operation_aborted;
  else if (listening)
    result = {};
  else if (given >= 2 || last_count >= 2)
    result = asio::error::not_found;
  else
    result = last_error;
  cb_wrapper_PRIV::complete(std::move(op), result);
}

void Acceptor::do_accept(std::unique_ptr<AccOp>&& op) {
  PRIV& p = *_p;
  // Checked before listening, so connections already kept are handed out even after close().
  if (!p.ready.empty()) {
    auto [ec, s] = std::move(p.ready.front());
    p.ready.pop_front();
    return p.post_complete(std::move(op), ec, std::move(s));
  }
  if (p.listening == 0) return p.post_complete(std::move(op), error_code(asio::error::not_found), tcp::socket(p.ex));
  p.waiting.push_back(std::move(op));
  p.arm_idle();
}

void Acceptor::PRIV::arm_idle() {
  std::weak_ptr<PRIV> weak = weak_from_this();
  while (!idle.empty()) {
    const std::size_t i = idle.front();
    idle.pop_front();
    sockets[i].async_accept(ex, [weak, i](const error_code& ec, tcp::socket s) {
      if (auto self = weak.lock()) self->accepted(i, ec, std::move(s));
    });
  }
}

void Acceptor::PRIV::accepted(std::size_t i, const error_code& ec, tcp::socket&& s) {
  if (closed) {
    // Aborted by close (or just before it): dropped.
    if (ec) print("Listener: ", ec.message());
    return;
  }
  idle.push_back(i);
  if (ec) {
    print("Listener: ", ec.message());
    // Out of descriptors and the like: try again after a pause, so that
    // waiting callbacks are served once the system recovers.
    std::weak_ptr<PRIV> weak = weak_from_this();
    // Setting the expiry cancels a wait already running, and its handler then sees an error and
    // stops, so several failing sockets share one retry.
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([weak](const error_code& e) {
      auto self = weak.lock();
      if (!e && self && !self->closed && !self->waiting.empty()) self->arm_idle();
    });
    return;
  }
  if (!waiting.empty()) {
    std::unique_ptr<AccOp> op = std::move(waiting.front());
    waiting.pop_front();
    return cb_wrapper_PRIV::complete(std::move(op), error_code(), std::move(s));
  }
  // With two sockets armed by one do_accept(), the first connection takes the callback and the
  // second ends up here for a later call.
  ready.emplace_back(error_code(), std::move(s));
}

void Acceptor::close() {
  PRIV& p = *_p;
  // Set before the sockets close, so accepts that complete afterwards are dropped and no retry
  // arms them again.
  p.closed = true;
  while (!p.waiting.empty()) {
    std::unique_ptr<AccOp> op = std::move(p.waiting.front());
    p.waiting.pop_front();
    p.post_complete(std::move(op), error_code(asio::error::operation_aborted), tcp::socket(p.ex));
  }
  p.idle.clear();
  p.retry.cancel();
  // Each socket leaves the list after its close succeeded, so a throw keeps the count and the list
  // in step. Going from the back leaves the other indexes unchanged.
  while (!p.sockets.empty()) {
    error_code ec;
    p.sockets.back().close(ec);
    if (ec) throw std::system_error(ec);
    p.sockets.pop_back();
    --p.listening;
  }
}

std::vector<tcp::endpoint> Acceptor::local_endpoints() const {
  std::vector<tcp::endpoint> v;
  for (const auto& s : _p->sockets) {
    // A socket whose endpoint cannot be read is left out.
    error_code ec;
    const tcp::endpoint ep = s.local_endpoint(ec);
    if (!ec) v.push_back(ep);
  }
  return v;
}

}  // namespace tulk
