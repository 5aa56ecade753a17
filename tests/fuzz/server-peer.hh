// The server's internals in a fuzzer's process, and a peer that sends it one
// input per connection: a configuration folder (accounts root and ann, the
// project brain with a few commits, a catalog, a session state, documents
// and data), secrets beside them that no answer may show, and fresh
// loopback TLS pairs whose client end writes the input, ends its side and
// reads what comes until the server closes.
//
// Everything runs on the fuzzer's thread but the server's pool and the
// thread that saves the account and project tables. Each
// connection comes from an address of its own in 127.0.0.0/8, so that the
// login throttle's per-address rule does not slow every later input.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

#include "model-testing.hh"
#include "server-fixture.hh"
#include "testutil/tls-loopback.hh"
#include "vovoro/server-priv.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk_fuzz {

namespace asio = boost::asio;
using boost::system::error_code;
using tulk::connection::tls_stream;


class server_peer {
 public:
  using Priv = tulk::vovoro_server::PRIV;

  server_peer() {
    namespace fs = std::filesystem;
    const fs::path top = files.dir.path();
    files.write_tables({{"root", 0, "rootpw"}, {"ann", 2, "annpw"}}, {{"brain", 1}, {"shut", 4}});
    {
      vovoro_model m((files.conf / "REPO" / "brain.repo").string(), vovoro_model::options{.sync = false});
      using model_testing::at;
      model_testing::commit_now(m, model_testing::edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)}});
      model_testing::commit_now(m, model_testing::prop{{3, 0}, {}, "root=x"});
      model_testing::commit_now(m, model_testing::edge{{}, {}, {at(0, 5, 0), at(1, 5, 0)}});
    }
    fs::create_directories(files.conf / "DATA" / "brain" / "sub");
    tulk_test::write_file(files.conf / "DATA" / "brain.catalog", "# catalog\nimage:a.bin\n");
    tulk_test::write_file(files.conf / "DATA" / "brain" / "a.bin", "abcdefgh");
    tulk_test::write_file(files.conf / "DATA" / "brain" / "sub" / "b.txt", "inside");
    tulk_test::write_file(files.conf / "STATE" / "ann@brain.tmp", "state of ann");
    // Too long for any field that a server echoes, and unknown to the
    // fuzzer.
    std::random_device random;
    for (int i = 0; i < 64; ++i) _canary += "0123456789abcdef"[random() % 16];
    tulk_test::write_file(top / "canary.txt", _canary);
    tulk_test::write_file(files.conf / "canary.txt", _canary);
    p.configure(files.conf.string());
    tulk_test::run_until(p.io_ctx, [&] {
      const auto m = p.find_model("brain");
      return m && m->state;
    });
    _key = tulk_test::read_file(files.ca.server().key);
    // Changes of the tables are answered once they are saved.
    _saver = std::thread([env = p.env] {
      while (env->save_configs()) {
      }
    });
  }
  ~server_peer() {
    p.env->save_configs_end();
    _saver.join();
  }
  server_peer(const server_peer&) = delete;
  server_peer& operator=(const server_peer&) = delete;

  // A TLS pair over loopback, the client offering alpn; null pointers when
  // it could not be made.
  tulk_test::tls_pair connect(const char* alpn) {
    asio::ip::tcp::acceptor acceptor(p.io_ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = std::make_shared<tls_stream>(p.io_ctx, lb.server_ctx);
    auto client = std::make_shared<tls_stream>(p.io_ctx, lb.client_ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client->native_handle()), "127.0.0.1");
    const auto* list = reinterpret_cast<const unsigned char*>(alpn);
    SSL_set_alpn_protos(client->native_handle(), list, static_cast<unsigned>(std::string_view(alpn).size()));
    error_code ec;
    client->next_layer().open(asio::ip::tcp::v4(), ec);
    client->next_layer().bind(next_source(), ec);
    std::optional<error_code> server_done, client_done;
    acceptor.async_accept(server->next_layer(), [&](const error_code& e) {
      if (e) return void(server_done = e);
      server->async_handshake(asio::ssl::stream_base::server, [&](const error_code& e2) { server_done = e2; });
    });
    client->next_layer().async_connect(acceptor.local_endpoint(), [&](const error_code& e) {
      if (e) return void(client_done = e);
      client->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e2) { client_done = e2; });
    });
    run(std::chrono::seconds(5), [&] { return server_done && client_done; });
    if (!server_done || !client_done || *server_done || *client_done) {
      error_code ignored;
      server->next_layer().close(ignored);
      client->next_layer().close(ignored);
      run(std::chrono::seconds(1), [&] { return server_done && client_done; });
      return {};
    }
    return {server, client};
  }

  // What the server does with the bytes it has had.
  enum class server_state {
    busy,         // it works on them, or they are on their way
    done,         // it waits for the next request: all are answered
    wants_bytes,  // it waits for the rest of a request
  };

  // Writes bytes and reads what comes until the server closes. As long as
  // state() (when given) says the server waits for a further request the
  // exchange ends there; a server that waits for the rest of one, or
  // without state() once the bytes are written, sees the client end its
  // side. A server that neither closes nor waits within `limit` has hung
  // on the input: that aborts, so the fuzzer keeps the input.
  template <class Stream, class State>
  std::string exchange(Stream& client, std::string_view bytes, State&& state,
                       std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    std::optional<error_code> written;
    asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                      [&](const error_code& ec, std::size_t) { written = ec; });
    std::string out;
    bool ended = false;
    auto buf = std::make_shared<std::array<char, 16384>>();
    std::function<void()> next = [&] {
      client.async_read_some(asio::buffer(*buf), [&, buf](const error_code& ec, std::size_t k) {
        out.append(buf->data(), k);
        if (ec) return void(ended = true);
        next();
      });
    };
    next();
    bool shut = false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended) {
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "server neither answered nor closed within %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::abort();
      }
      if (p.io_ctx.stopped()) p.io_ctx.restart();
      if (p.io_ctx.poll() != 0 || !written || shut) {
        if (!written || shut) p.io_ctx.run_one_for(std::chrono::milliseconds(5));
        continue;
      }
      const server_state st = state();
      if (st == server_state::busy) {
        p.io_ctx.run_one_for(std::chrono::milliseconds(1));
        continue;
      }
      if (st == server_state::done) break;
      shut = true;
      error_code ignored;
      socket_of(client).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    if (std::getenv("TULK_FUZZ_SHOW")) {
      std::fwrite(out.data(), 1, out.size(), stderr);
      std::fputs("\n---\n", stderr);
    }
    if (leaks_secret(out, bytes)) {
      std::fprintf(stderr, "an answer holds a file outside the served folders\n");
      std::abort();
    }
    // The read handler refers to this frame.
    error_code ignored;
    socket_of(client).close(ignored);
    while (!ended) {
      if (p.io_ctx.stopped()) p.io_ctx.restart();
      p.io_ctx.run_one_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  // A plain TCP connection over loopback: the client's end and the
  // accepted one.
  std::optional<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> connect_plain() {
    asio::ip::tcp::acceptor acceptor(p.io_ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(p.io_ctx), server(p.io_ctx);
    error_code ec;
    client.open(asio::ip::tcp::v4(), ec);
    client.bind(next_source(), ec);
    client.connect(acceptor.local_endpoint(), ec);
    if (ec) return std::nullopt;
    acceptor.accept(server, ec);
    if (ec) return std::nullopt;
    return std::make_pair(std::move(client), std::move(server));
  }

  // The bytes on their way to a socket that the kernel holds.
  static std::size_t queued(tls_stream& s) {
    int n = 0;
    if (::ioctl(s.next_layer().native_handle(), FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n) + static_cast<std::size_t>(SSL_pending(s.native_handle()));
  }

  static asio::ip::tcp::socket& socket_of(tls_stream& s) { return s.next_layer(); }
  static asio::ip::tcp::socket& socket_of(asio::ip::tcp::socket& s) { return s; }

  // Whether the answers hold a secret that the peer did not send itself.
  bool leaks_secret(std::string_view out, std::string_view sent) const {
    for (const std::string_view secret : {std::string_view(_canary), std::string_view(_key)})
      if (out.find(secret) != std::string_view::npos && sent.find(secret) == std::string_view::npos) return true;
    return false;
  }

  // Runs the loop until pred() holds or limit passes; whether it holds.
  template <class Pred>
  bool run(std::chrono::milliseconds limit, Pred&& pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (p.io_ctx.stopped()) p.io_ctx.restart();
      p.io_ctx.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Lets the handlers of ended connections finish.
  void settle() {
    if (p.io_ctx.stopped()) p.io_ctx.restart();
    p.io_ctx.poll();
  }

  server_testing::server_fixture files;

 private:
  // Before the server's environment, which looks for its documents once.
  bool make_docroot() {
    namespace fs = std::filesystem;
    const fs::path root = files.dir / "docroot";
    fs::create_directories(root / "js");
    tulk_test::write_file(root / "index.html", "<html>index</html>");
    tulk_test::write_file(root / "login.html", "<html>login</html>");
    tulk_test::write_file(root / "js" / "a.js", "var a;");
    ::setenv("TULK_DOCROOT", root.c_str(), 1);
    return true;
  }
  bool _docroot = make_docroot();

 public:
  Priv p;
  tulk_test::tls_loopback lb{files.ca};

 private:
  asio::ip::tcp::endpoint next_source() {
    _source = _source % (250 * 250) + 1;
    const asio::ip::address_v4::bytes_type b{127, static_cast<unsigned char>(1 + _source / 250),
                                             static_cast<unsigned char>(1 + _source % 250), 1};
    return {asio::ip::address_v4(b), 0};
  }

  std::string _key, _canary;
  unsigned _source = 0;
  std::thread _saver;
};

// The one peer of a fuzzer process; its folder goes at the process's end.
inline server_peer& process_peer() {
  static server_peer p;
  return p;
}

}  // namespace tulk_fuzz
