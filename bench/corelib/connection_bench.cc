// Message round trips and body throughput of one connection over loopback
// TLS: a client end and a server end on one io_context thread, so the
// figures include both ends' work (framing, TLS, the kernel's loopback).
#include "corelib/connection.hh"

#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::connection::impl;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;

// The server answers every request "OK" at once and reads its body to the
// end; body_done counts the bodies read completely.
class echo_server {
 public:
  explicit echo_server(tulk::server_end end) : _end(std::move(end)), _buf(65536) { wait(); }
  long body_done = 0;
  std::uint64_t body_bytes = 0;

 private:
  void wait() {
    _end->do_recv_req(cbw::make<impl::RecvHdrOp>([this](const error_code& ec, const msg_hdr_in&) {
      if (ec) return;
      const bool body = _end.typ() == 1;
      wait();
      _end->do_send_res(cbw::make<impl::SendHdrOp>([](const error_code&) {}, std::move(msg_hdr("OK").hdr), nullptr));
      if (body) read();
    }));
  }
  void read() {
    _end->do_read_str(cbw::make<impl::ReadStrOp>(
        [this](const error_code& ec, std::size_t n) {
          body_bytes += n;
          if (!ec) return read();
          ++body_done;
        },
        _buf.data(), _buf.size()));
  }
  tulk::server_end _end;
  std::vector<char> _buf;
};

struct bench_env {
  boost::asio::io_context io;
  tulk_test::TestCA ca;
  tulk_test::tls_loopback loop{ca};
  tulk::client_end client;
  std::unique_ptr<echo_server> server;

  bench_env() {
    tulk_test::tls_pair p = loop.connect(io);
    client = tulk::client_end(p.client);
    server = std::make_unique<echo_server>(tulk::server_end(p.server));
  }

  // Sends one request (with a streamed body of len bytes when len > 0,
  // in pieces of piece bytes) and runs the loop until its reply is there.
  void exchange(const std::string& body, std::size_t piece) {
    bool replied = false;
    impl* c = client.get();
    auto on_reply = [&replied](const error_code&, const msg_hdr_in&) { replied = true; };
    if (body.empty()) {
      c->do_send_req(cbw::make<impl::SendHdrOp>(
          [c, on_reply](const error_code&) { c->do_recv_reply(cbw::make<impl::RecvHdrOp>(on_reply)); },
          std::move(msg_hdr("PING").hdr), nullptr));
    } else {
      std::function<void(std::size_t)> write = [&, c](std::size_t off) {
        const std::size_t n = std::min(piece, body.size() - off);
        const bool last = off + n == body.size();
        c->do_write_str(cbw::make<impl::SendChkOp>(
            [&write, off, n, last](const error_code& ec, std::size_t) {
              if (!ec && !last) write(off + n);
            },
            body.data() + off, n, last));
      };
      c->do_send_req(cbw::make<impl::SendHdrOp>(
          [&, c, on_reply](const error_code&) {
            c->do_recv_reply(cbw::make<impl::RecvHdrOp>(on_reply));
            write(0);
          },
          std::move(msg_hdr("PUT").hdr), static_cast<unsigned short>(1),
          static_cast<unsigned long long>(body.size())));
      const long before = server->body_done;
      return run_while([&] { return !replied || server->body_done == before; });
    }
    run_while([&] { return !replied; });
  }

  template <class Pred>
  void run_while(Pred pred) {
    while (pred()) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }
};

void BM_RoundTrip(benchmark::State& state) {
  bench_env env;
  for (auto _ : state) env.exchange({}, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

// One body of range(0) MiB sent in 256 KiB pieces (the large pages of a
// memory file) and read by the server in 64 KiB reads.
void BM_LargeBody(benchmark::State& state) {
  bench_env env;
  const std::string body(static_cast<std::size_t>(state.range(0)) << 20, 'b');
  for (auto _ : state) env.exchange(body, 262144);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_LargeBody)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
