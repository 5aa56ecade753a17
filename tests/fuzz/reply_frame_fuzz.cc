// Bytes a server sends after a request, then its close, into a client end
// over TLS on the loopback: the reply header or an error, then the body to
// its end or an error, never more body bytes than were sent, and nothing
// left waiting on the closed peer.
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corelib/connection.hh"
#include "fuzz-input.hh"
#include "testutil/test-ca.hh"
#include "testutil/body-reader.hh"
#include "testutil/tls-loopback.hh"

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::client_end;
using tulk::connection::impl;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using namespace std::chrono_literals;

struct loopback {
  asio::io_context io;
  tulk_test::TestCA ca;
  tulk_test::tls_loopback loop{ca};
};

void must(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static loopback l;
  const std::string bytes = size ? tulk_fuzz::bytes_of(data, size) : "\n";
  tulk_test::tls_pair p = l.loop.connect(l.io);
  must(p.client && p.server);
  client_end c(p.client);
  std::optional<error_code> sent;
  c->do_send_req(cbw::make<impl::SendHdrOp>([&](const error_code& ec) { sent = ec; },
                                            std::move(msg_hdr("GET.MODEL").hdr), nullptr));
  must(tulk_test::run_until(l.io, [&] { return sent.has_value(); }));
  std::optional<error_code> got;
  std::uint32_t typ = 0;
  c->do_recv_reply(cbw::make<impl::RecvHdrOp>([&](const error_code& ec, const msg_hdr_in&) {
    got = ec;
    typ = c->typ();
  }));
  tulk_test::raw_write(l.io, *p.server, bytes);
  p.server->next_layer().close();
  must(tulk_test::run_until(l.io, [&] { return got.has_value(); }, 5s));
  if (*got || typ != 1) return 0;
  const tulk_test::body_read r = tulk_test::read_body(l.io, c, 5s);
  must(r.ended);
  must(r.body.size() <= bytes.size());
  return 0;
}
