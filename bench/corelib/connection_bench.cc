// Message round trips and body throughput of one connection over loopback
// TLS: a client end and a server end on one io_context thread, so the
// figures include both ends' work (framing, TLS, the kernel's loopback).
#include "corelib/connection.hh"

#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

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

// The floor: the same bytes as a plain OpenSSL stream over loopback on one
// thread, written in 16 KiB records and read in 64 KiB reads, without
// framing.
struct plain_stream {
  boost::asio::io_context io;
  tulk_test::TestCA ca;
  tulk_test::tls_loopback loop{ca};
  tulk_test::tls_pair p = loop.connect(io);
  std::vector<char> in = std::vector<char>(65536);

  void transfer(const std::string& body) {
    std::size_t sent = 0, got = 0;
    std::function<void()> write = [&] {
      const std::size_t n = std::min<std::size_t>(16384, body.size() - sent);
      boost::asio::async_write(*p.client, boost::asio::buffer(body.data() + sent, n),
                               [&](const error_code& ec, std::size_t k) {
                                 sent += k;
                                 if (!ec && sent < body.size()) write();
                               });
    };
    std::function<void()> read = [&] {
      p.server->async_read_some(boost::asio::buffer(in), [&](const error_code& ec, std::size_t k) {
        got += k;
        if (!ec && got < body.size()) read();
      });
    };
    write();
    read();
    while (got < body.size()) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }
};

// One body of range(0) MiB sent in 256 KiB pieces (the large pages of a
// memory file) and read by the server in 64 KiB reads, beside the plain
// stream of the same bytes in the same run (counters MB/s, plain MB/s and
// their ratio).
void BM_LargeBody(benchmark::State& state) {
  bench_env env;
  plain_stream plain;
  const std::string body(static_cast<std::size_t>(state.range(0)) << 20, 'b');
  double ours = 0, floor = 0;
  using clk = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clk::now();
    env.exchange(body, 262144);
    const auto t1 = clk::now();
    state.PauseTiming();
    plain.transfer(body);
    floor += std::chrono::duration<double>(clk::now() - t1).count();
    state.ResumeTiming();
    ours += std::chrono::duration<double>(t1 - t0).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  const double mb = static_cast<double>(state.iterations()) * static_cast<double>(body.size()) / 1e6;
  state.counters["MBps"] = mb / ours;
  state.counters["plain_MBps"] = mb / floor;
  state.counters["ratio"] = floor / ours;
}
BENCHMARK(BM_LargeBody)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
