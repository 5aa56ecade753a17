// The loopback self-check of the connection: one client end, one server
// end, one event loop, 2304 messages of every body form.
#include "corelib/connection.hh"
#include "corelib/print.hh"
#include "corelib/tls-context.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tulk_test {
namespace {

using boost::system::error_code;
using tulk::connection::impl;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using tulk::connection::tls_stream;
namespace cbw = tulk::cb_wrapper_PRIV;
namespace asio = boost::asio;

// Message i travels as number 10000 + i; the server subtracts this again to find the table entry.
constexpr std::uint64_t kFirstNumber = 10000;

// One planned message. Bodies are not stored: both ends compute them from kind, seed and len, so
// sender and checker must use the same functions.
struct message {
  enum kind_t : std::uint8_t { none, short_body, streamed } kind = none;
  std::uint64_t seed = 0;  // the number formatted into the body
  std::size_t len = 0;     // streamed bodies: the length
};

std::string short_body(std::uint64_t seed) { return "a longerrrrrrrrr     single_raw " + std::to_string(seed) + "\n"; }

std::string stream_unit(std::uint64_t seed) { return "str_raw " + std::to_string(seed) + "\n"; }

// Repeats the unit and cuts the excess: seed 7 has a 10-character unit, so len 25 builds 30
// characters and keeps 25. A len of 0 gives an empty body.
std::string streamed_body(const message& m) {
  const std::string unit = stream_unit(m.seed);
  std::string out;
  out.reserve(m.len + unit.size());
  while (out.size() < m.len) out += unit;
  out.resize(m.len);
  return out;
}

// Lengths and order are drawn anew for each run. Seeds repeat between the kinds, so a seed
// identifies a body only together with its kind.
std::vector<message> make_messages() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<std::size_t> length(0, 2000000);
  std::vector<message> v;
  for (std::uint64_t i = 0; i < 1024; ++i) v.push_back({message::none, i, 0});
  for (std::uint64_t i = 0; i < 1024; ++i) v.push_back({message::short_body, i, 0});
  for (std::uint64_t i = 0; i < 256; ++i) v.push_back({message::streamed, i, length(gen)});
  std::shuffle(v.begin(), v.end(), gen);
  std::shuffle(v.begin(), v.end(), gen);
  return v;
}

enum class verdict : std::uint8_t { missing, intact, damaged };

// Receives the requests, replies "OK" at once and checks the bodies as they
// arrive, against the message table.
class server_side {
 public:
  // Both vectors must outlive this object, and seen must not be resized, since read_body() keeps
  // pointers to its elements.
  server_side(const std::vector<message>& msgs, std::vector<verdict>& seen) : _msgs(msgs), _seen(seen) {}

  void start(std::shared_ptr<tls_stream> s) {
    _end = tulk::server_end(std::move(s));
    wait_request();
  }

 private:
  void wait_request() {
    _end->do_recv_req(cbw::make<impl::RecvHdrOp>(
        [this](const error_code& ec, const msg_hdr_in& h) { on_request(ec, h); }));
  }

  void on_request(const error_code& ec, const msg_hdr_in& h) {
    if (ec) {
      // End of file is the normal finish, caused by the client dropping its end after the last
      // message.
      if (ec != asio::error::eof) tulk::print("chk_connection: server receive: ", ec.message());
      _end.reset();
      return;
    }
    std::uint64_t number = 0;
    const std::string_view args = h.args();
    const auto [ptr, err] = std::from_chars(args.data(), args.data() + args.size(), number);
    // The whole argument must be a number, so "10005x" is refused. The lower bound is tested
    // before the subtraction, which would wrap around for a smaller number.
    const bool known = h.tag_is("FILE") && err == std::errc() && ptr == args.data() + args.size() &&
                       number >= kFirstNumber && number - kFirstNumber < _msgs.size();
    const std::size_t idx = known ? number - kFirstNumber : 0;
    const bool has_body = _end.typ() == 1;
    // The next header is asked for before this body is read. As _expected and _buf exist once,
    // this relies on the next request being delivered only after the current body has ended.
    wait_request();
    _end->do_send_res(cbw::make<impl::SendHdrOp>(
        [](const error_code& e) {
          if (e) tulk::print("chk_connection: reply: ", e.message());
        },
        std::move(msg_hdr("OK").hdr), nullptr));
    if (!known) {
      tulk::print("chk_connection: unexpected request ", h.text());
      // The body of an unknown request is still read to its end, with no verdict to set, so that
      // the requests behind it can be reached.
      if (has_body) read_body(nullptr, 0);
      return;
    }
    const message& m = _msgs[idx];
    if (!has_body) {
      _seen[idx] = m.kind == message::none ? verdict::intact : verdict::damaged;
      return;
    }
    // A message planned without a body that arrives with one is compared with a single byte no
    // generated body contains, so it ends as damaged, even when the body is empty.
    _expected = m.kind == message::short_body ? short_body(m.seed)
                : m.kind == message::streamed ? streamed_body(m)
                                              : std::string("\xff");
    // Set in advance; the reads below can only lower it to damaged.
    _seen[idx] = verdict::intact;
    read_body(&_seen[idx], 0);
  }

  // Reads of 1024 bytes until end of file; every read but the last fills
  // its buffer.
  void read_body(verdict* v, std::size_t off) {
    _end->do_read_str(cbw::make<impl::ReadStrOp>(
        [this, v, off](const error_code& ec, std::size_t n) {
          if (ec && ec != asio::error::eof) {
            tulk::print("chk_connection: failed to read msg: ", ec.message());
            if (v) *v = verdict::damaged;
            return;
          }
          // The length test must come first: compare() throws when off lies past the end, which an
          // overlong body can reach.
          if (v && (off + n > _expected.size() || _expected.compare(off, n, _buf.data(), n) != 0))
            *v = verdict::damaged;
          if (!ec) {
            if (n != _buf.size() && v) *v = verdict::damaged;
            // Reading goes on after a mismatch too, so one damaged body does not hold up later
            // messages. A body of 2500 bytes takes reads of 1024, 1024 and 452, the last with end
            // of file.
            return read_body(v, off + n);
          }
          // Catches a body that matched so far but stopped early.
          if (v && off + n != _expected.size()) *v = verdict::damaged;
        },
        _buf.data(), _buf.size()));
  }

  const std::vector<message>& _msgs;
  std::vector<verdict>& _seen;
  tulk::server_end _end;
  std::string _expected;
  std::array<char, 1024> _buf{};
};

// Sends the messages one after another, each after the previous reply;
// streamed bodies go in pieces of at most 2048 bytes while the reply is
// already awaited.
class client_side {
 public:
  client_side(const std::vector<message>& msgs, int& failures) : _msgs(msgs), _failures(failures) {}

  void start(std::shared_ptr<tls_stream> s) {
    _end = tulk::client_end(std::move(s));
    send(0);
  }

 private:
  // Starts message i. A short body is handed over along with the header; for a streamed one just
  // the length is, and on_header_written() supplies the bytes.
  void send(std::size_t i) {
    const message& m = _msgs[i];
    msg_hdr h("FILE", kFirstNumber + i);
    auto written = [this, i](const error_code& ec) { on_header_written(ec, i); };
    switch (m.kind) {
      case message::none:
        _end->do_send_req(cbw::make<impl::SendHdrOp>(written, std::move(h.hdr), nullptr));
        break;
      case message::short_body: {
        // The op keeps the body alive; its bytes never move.
        auto body = std::make_shared<std::string>(short_body(m.seed));
        const std::string_view view = *body;
        _end->do_send_req(cbw::make<impl::SendHdrOp>(
            [written, body](const error_code& ec) { written(ec); }, std::move(h.hdr), 1, view));
        break;
      }
      case message::streamed:
        _end->do_send_req(cbw::make<impl::SendHdrOp>(written, std::move(h.hdr), 1,
                                                     static_cast<unsigned long long>(m.len)));
        break;
    }
  }

  void on_header_written(const error_code& ec, std::size_t i) {
    if (!_end) return;  // failed before
    if (ec) return fail("error send: ", ec);
    // Awaited before the body is written, because the server replies on the header alone.
    _end->do_recv_reply(cbw::make<impl::RecvHdrOp>(
        [this, i](const error_code& e, const msg_hdr_in& h) { on_reply(e, h, i); }));
    if (_msgs[i].kind == message::streamed) {
      // Replaces the previous body, whose reply may have come while it was still being sent. This
      // relies on a header being reported as written only after the last piece of the body before
      // it has completed.
      _body = streamed_body(_msgs[i]);
      _body_pending = true;
      write_piece(0);
    }
  }

  // Sends the piece at off and continues from its completion, so one piece is under way at a time.
  // 5000 bytes go as 2048, 2048 and 904, the third marked last; an empty body still sends one
  // empty piece marked last.
  void write_piece(std::size_t off) {
    const std::size_t n = std::min<std::size_t>(2048, _body.size() - off);
    const bool last = off + n == _body.size();
    _end->do_write_str(cbw::make<impl::SendChkOp>(
        [this, off, n, last](const error_code& ec, std::size_t written) {
          if (!_end) return;
          if (ec || written != n) return fail("error body: ", ec);
          if (!last) return write_piece(off + n);
          _body_pending = false;
          // The last reply and the last piece can finish in either order; whichever comes second
          // drops the end.
          if (_all_replied) _end.reset();
        },
        _body.data() + off, n, last));
  }

  void on_reply(const error_code& ec, const msg_hdr_in& h, std::size_t i) {
    if (!_end) return;
    if (ec) return fail("error reply: ", ec);
    // A wrong reply is counted but does not stop the run, unlike a transport error.
    if (!h.tag_is("OK") || _end.typ() != 0) ++_failures;
    if (i + 1 < _msgs.size()) return send(i + 1);
    // The reply may come before the request body is complete. Once both
    // are done the server sees the stream end and stops.
    _all_replied = true;
    if (!_body_pending) _end.reset();
  }

  // Dropping the end makes callbacks still under way return at their first test, so one broken
  // connection is counted once.
  void fail(const char* what, const error_code& ec) {
    tulk::print("chk_connection: ", what, ec.message());
    ++_failures;
    _end.reset();
  }

  const std::vector<message>& _msgs;
  int& _failures;
  tulk::client_end _end;
  std::string _body;
  bool _body_pending = false;
  bool _all_replied = false;
};

}  // namespace

// Runs both ends in this thread and returns the number of messages not intact plus the failures
// counted, 0 when everything passed.
int chk_connection(const tls_files& files) {
  const std::vector<message> msgs = make_messages();
  std::vector<verdict> seen(msgs.size(), verdict::missing);
  int failures = 0;

  asio::io_context io(1);
  asio::ssl::context server_ctx = tulk::connection::server_tls_context(files.cert_chain, files.private_key);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.load_verify_file(files.ca);
  // Without this the client would accept a server certificate that does not lead to the given CA.
  client_ctx.set_verify_mode(asio::ssl::verify_peer);

  asio::ip::tcp::acceptor acceptor(io);
  // Port 0 lets the system pick a free port; the client learns it from local_endpoint() below.
  const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.bind(local);
  acceptor.listen(1);

  server_side server(msgs, seen);
  client_side client(msgs, failures);

  auto server_stream = std::make_shared<tls_stream>(io, server_ctx);
  acceptor.async_accept(server_stream->next_layer(), [&](const error_code& ec) {
    // One connection is enough. The client has read the port by now, as that happens before the
    // loop runs.
    acceptor.close();
    if (ec) {
      tulk::print("chk_connection: error accept: ", ec.message());
      ++failures;
      return;
    }
    server_stream->async_handshake(asio::ssl::stream_base::server, [&](const error_code& e) {
      if (e) {
        tulk::print("chk_connection: error server hs: ", e.message());
        ++failures;
        return;
      }
      // Moved, not copied, so that no reference stays here to keep the stream alive once the end
      // is dropped.
      server.start(std::move(server_stream));
    });
  });

  auto client_stream = std::make_shared<tls_stream>(io, client_ctx);
  // Ties the certificate check to this address; it has to be set before the handshake, which does
  // the checking.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client_stream->native_handle()), "127.0.0.1");
  client_stream->next_layer().async_connect(acceptor.local_endpoint(), [&](const error_code& ec) {
    if (ec) {
      tulk::print("chk_connection: error conn: ", ec.message());
      ++failures;
      return;
    }
    client_stream->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      if (e) {
        tulk::print("chk_connection: error hs: ", e.message());
        ++failures;
        return;
      }
      client.start(std::move(client_stream));
    });
  });

  // Returns when no operation is pending. The handlers refer to the locals above, which therefore
  // must live until then.
  io.run();

  int bad = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // Messages not reached after an early stop are still marked missing and count as bad, on top
    // of the failure itself.
    if (seen[i] == verdict::intact) continue;
    ++bad;
    tulk::print("chk_connection: message ", kFirstNumber + i, seen[i] == verdict::missing ? " missing" : " damaged");
  }
  tulk::print("chk_connection: ", msgs.size(), " messages, ", bad, " not intact, ", failures, " failures");
  return bad + failures;
}

}  // namespace tulk_test
