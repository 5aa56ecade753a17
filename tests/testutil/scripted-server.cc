/*
 * Accepts TLS connections and runs a loop of receive, record and reply on each one, all through
 * asynchronous callbacks. The state accepts a socket, performs the handshake and hands the stream
 * to a session, which reads a request and its body, logs it, asks the script for a reply and waits
 * for the next request. The state owns the sessions, and they refer back to its script and log.
 * Callbacks hold weak pointers to both, so pending work does not keep a destroyed server alive.
 */
#include "testutil/scripted-server.hh"

#include "corelib/acceptor.hh"
#include "corelib/connection.hh"
#include "corelib/tls-context.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <array>
#include <list>

namespace tulk_test {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::connection::impl;
using tulk::connection::msg_hdr_in;
using tulk::connection::tls_stream;

namespace {

// One client's connection: receive a request, read its body, answer.
class session : public std::enable_shared_from_this<session> {
 public:
  // script and log are kept by reference and must outlive the session; the state owns all three.
  session(tulk::server_end end, const scripted_server::script_fn& script, std::vector<received_request>& log,
          std::size_t number)
      : _end(std::move(end)), _script(script), _log(log), _number(number) {}

  void wait() {
    std::weak_ptr<session> weak = weak_from_this();
    _end->do_recv_req(cbw::make<impl::RecvHdrOp>([weak](const error_code& ec, const msg_hdr_in& h) {
      if (auto self = weak.lock()) self->on_request(ec, h);
    }));
  }

 private:
  void on_request(const error_code& ec, const msg_hdr_in& h) {
    if (ec) return _end.reset();
    _req = received_request{std::string(h.text()), std::string(h.tag()), std::string(h.args()), _end.typ(),
                            _end->body_type(), {}, _number, {}};
    if (_req.typ == 1) return read_body();
    answer();
  }

  void read_body() {
    std::weak_ptr<session> weak = weak_from_this();
    _end->do_read_str(cbw::make<impl::ReadStrOp>(
        [weak](const error_code& ec, std::size_t n) {
          auto self = weak.lock();
          if (!self) return;
          // Append before looking at ec, so that bytes delivered together with eof are kept. A
          // body of 10000 bytes needs at least three reads of the 4096-byte buffer.
          self->_req.body.append(self->_buf.data(), n);
          if (!ec) return self->read_body();
          if (ec != asio::error::eof) return self->_end.reset();
          self->answer();
        },
        _buf.data(), _buf.size()));
  }

  void answer() {
    _req.received = std::chrono::steady_clock::now();
    // Logged before the script runs, so a script that looks at requests() finds the current
    // request there, and silent or dropped requests are recorded too.
    _log.push_back(_req);
    // Shared because the sends can finish after this function returns: the callbacks hold the
    // reply so that its body stays in memory for them.
    auto reply = std::make_shared<scripted_reply>(_script(_req));
    if (reply->body_form == scripted_reply::form::silent) return;
    if (reply->body_form == scripted_reply::form::drop) return _end.reset();
    // The whole line goes out as it is, arguments and all.
    tulk::connection::msg_hdr h(reply->line.c_str());
    std::weak_ptr<session> weak = weak_from_this();
    // Runs when the header send completes. Only a streamed reply has more to send, and its body
    // follows from here, after the header that announced its size.
    auto sent = [weak, reply](const error_code& e) {
      auto self = weak.lock();
      if (!self || e || reply->body_form != scripted_reply::form::streamed) return;
      self->_end->do_write_str(cbw::make<impl::SendChkOp>([reply](const error_code&, std::size_t) {},
                                                          reply->body.data(), reply->body.size(), true));
    };
    switch (reply->body_form) {
      case scripted_reply::form::none:
        _end->do_send_res(cbw::make<impl::SendHdrOp>(sent, std::move(h.hdr), nullptr));
        break;
      case scripted_reply::form::short_body:
        _end->do_send_res(cbw::make<impl::SendHdrOp>(sent, std::move(h.hdr), static_cast<unsigned short>(0),
                                                     std::string_view(reply->body)));
        break;
      case scripted_reply::form::silent:
      case scripted_reply::form::drop:
        break;
      case scripted_reply::form::streamed:
        _end->do_send_res(cbw::make<impl::SendHdrOp>(sent, std::move(h.hdr), static_cast<unsigned short>(0),
                                                     static_cast<unsigned long long>(reply->body.size())));
        break;
    }
    // Called without waiting for the reply to finish. The silent and drop forms returned earlier,
    // so they end the loop.
    wait();
  }

  tulk::server_end _end;
  const scripted_server::script_fn& _script;
  std::vector<received_request>& _log;
  received_request _req;
  std::size_t _number;
  std::array<char, 4096> _buf{};
};

}  // namespace

struct scripted_server::state : std::enable_shared_from_this<scripted_server::state> {
  state(asio::io_context& io, const cert_files& cert, script_fn fn, alpn choice)
      : ctx(tulk::connection::server_tls_context(cert.chain, cert.key)), acceptor(io.get_executor()),
        script(std::move(fn)) {
    if (choice == alpn::tulk) tulk::connection::select_protocol(ctx);
  }

  void accept() {
    std::weak_ptr<state> weak = weak_from_this();
    // Accepts again as soon as a handshake has been started, so a slow client does not hold up the
    // others. An accept error ends the loop.
    acceptor.do_accept(cbw::make<tulk::Acceptor::AccOp>([weak](const error_code& ec, asio::ip::tcp::socket&& s) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->handshake(std::move(s));
      self->accept();
    }));
  }

  void handshake(asio::ip::tcp::socket&& s) {
    auto stream = std::make_shared<tls_stream>(std::move(s), ctx);
    std::weak_ptr<state> weak = weak_from_this();
    // The callback holds the stream, because async_handshake does not keep it alive by itself.
    stream->async_handshake(asio::ssl::stream_base::server, [weak, stream](const error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      if (ec) return void(++self->failed);
      // Sessions stay in the list after their connection closes, so size() + 1 never repeats a
      // number; failed handshakes get none.
      auto sess = std::make_shared<session>(tulk::server_end(stream), self->script, self->log,
                                             self->sessions.size() + 1);
      self->sessions.push_back(sess);
      sess->wait();
    });
  }

  asio::ssl::context ctx;
  tulk::Acceptor acceptor;
  script_fn script;
  std::vector<received_request> log;
  std::list<std::shared_ptr<session>> sessions;
  int failed = 0;
};

scripted_server::scripted_server(asio::io_context& io, const cert_files& cert, script_fn script, alpn choice)
    : _s(std::make_shared<state>(io, cert, std::move(script), choice)) {
  // Port 0 asks for a free port, so the real one has to be read back through endpoint().
  _s->acceptor.addresses.emplace_back("127.0.0.1", 0);
  _s->acceptor.backlog = 10;
  _s->acceptor.do_listen(cbw::make<tulk::Acceptor::AsyncOp>([](const error_code& ec) {
    EXPECT_FALSE(ec) << "scripted server: " << ec.message();
  }));
  _s->accept();
}

scripted_server::~scripted_server() = default;

asio::ip::tcp::endpoint scripted_server::endpoint() const { return _s->acceptor.local_endpoints().at(0); }

const std::vector<received_request>& scripted_server::requests() const { return _s->log; }

int scripted_server::failed_handshakes() const { return _s->failed; }

}  // namespace tulk_test
