// The real tulk-vovoro for end-to-end tests: a configuration folder with a
// throwaway CA's certificate, accounts and projects, the program running on
// a free loopback port, and protocol clients built on tulk::vivev_api that
// wait for each result (with time limits, so no test hangs).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/connection.hh"
#include "corelib/encode.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "corelib/tls-context.hh"
#include "corelib/vivev-api.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/run-child.hh"
#include "testutil/server-process.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"
#include "vovoro/env.hh"

namespace server_testing {

namespace asio = boost::asio;

struct account {
  std::string name;
  int tier;
  std::string password;
};

struct project {
  std::string name;
  int stage;
};

using tulk_test::file_of;
using tulk_test::text_of;

template <class K>
std::string encoded(const tulk::delta<K>& d) {
  std::stringbuf sb;
  tulk::delta_traits<K>::save(d, sb);
  return std::move(sb).str();
}

inline std::string encoded(const tulk::commit_history& h) {
  std::stringbuf sb;
  h.save(sb);
  return std::move(sb).str();
}

// One stored commit as it came from the server.
struct record {
  tulk::commit_info info;
  std::string delta;  // the encoded delta
};

// The records of a GET.COMMIT or GET.COMMITS body, back to back.
inline std::vector<record> records_of(const tulk::mem_file& body) {
  std::vector<record> out;
  const std::string all = text_of(body);
  std::stringbuf sb(all);
  while (sb.sgetc() != std::char_traits<char>::eof()) {
    record r;
    if (!r.info.load(sb)) throw std::runtime_error("undecodable commit header");
    const auto start = sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const bool ok = tulk::delta_variant::do_select(r.info.type, [&](auto kind) {
      tulk::delta<decltype(kind)> d;
      return tulk::delta_traits<decltype(kind)>::load(d, sb);
    });
    if (!ok) throw std::runtime_error("undecodable delta");
    const auto end = sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    r.delta = all.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    out.push_back(std::move(r));
  }
  return out;
}

// A snapshot reduced to what it means: nodes, links, properties, logs.
struct model_view {
  std::uint32_t commits = 0;
  std::map<std::uint32_t, tulk::node_attr> nodes;
  std::set<std::pair<std::uint32_t, std::uint32_t>> links;  // (larger id, smaller id)
  std::multiset<std::pair<std::uint32_t, std::string>> props;
  std::vector<std::string> logs;
  friend bool operator==(const model_view&, const model_view&) = default;
  friend std::ostream& operator<<(std::ostream& os, const model_view& v) {
    os << v.commits << " commits, " << v.nodes.size() << " nodes, " << v.links.size() << " links, props";
    for (const auto& [n, p] : v.props) os << ' ' << n << ':' << p;
    return os << ", " << v.logs.size() << " logs";
  }
};

inline model_view view_of(const tulk::mem_file& snapshot) {
  tulk::model_state st;
  auto in = tulk::make_streambuf(tulk::mem_file(snapshot));
  EXPECT_TRUE(st.load(*in)) << "undecodable snapshot";
  model_view v;
  v.commits = st.commit_num;
  for (const auto& e : st.edges) {
    for (std::size_t i = 0; i < e.nodes.size(); ++i) {
      v.nodes[static_cast<std::uint32_t>(e.nodes[i])] = e.points[i];
      if (i == 0) continue;
      auto a = static_cast<std::uint32_t>(e.nodes[i - 1]), b = static_cast<std::uint32_t>(e.nodes[i]);
      v.links.emplace(std::max(a, b), std::min(a, b));
    }
  }
  v.props.insert(st.props.begin(), st.props.end());
  v.logs = st.logs;
  return v;
}

// A configuration folder and, once started, the server running on it.
class server_fixture {
 public:
  server_fixture() {
    ca.trust();
    std::filesystem::create_directories(conf);
    tulk_test::write_file(conf / "certificate", tulk_test::read_file(ca.server().chain));
    tulk_test::write_file(conf / "private.key", tulk_test::read_file(ca.server().key));
    for (const char* d : {"ACL", "DATA", "REPO", "STATE"}) std::filesystem::create_directories(conf / d);
  }
  ~server_fixture() {
    if (proc && proc->running()) {
      proc->signal(SIGTERM);
      proc->wait();
    }
  }

  void write_tables(const std::vector<account>& accounts, const std::vector<project>& projects) {
    std::string a = "# List of accounts:: name:tier:password-hash:gecos\n\n";
    for (const auto& acc : accounts) {
      tulk::vovoro_env::bytes16 h;
      tulk::vovoro_env::prepare_hash(h, acc.password);
      std::string hex(32, '\0');
      tulk::dump_binary(hex.data(), h.data(), 16);
      a += acc.name + ":" + std::to_string(acc.tier) + ":" + hex + ":" + acc.name + "\n";
    }
    tulk_test::write_file(conf / "accounts", a);
    std::string p = "# List of projects:: name:stage:secret:description\n\n";
    projects_written.clear();
    for (const auto& pr : projects) {
      p += pr.name + ":" + std::to_string(pr.stage) + ":" + std::string(32, '0') + ":" + pr.name + "\n";
      projects_written.push_back(pr.name);
    }
    tulk_test::write_file(conf / "projects", p);
  }

  // Starts the server on a free port and waits until it runs and has
  // opened the projects of write_tables. The server listens while it still
  // replays its repositories, and a SELECT before a repository is open is
  // refused with "no repository".
  void start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_port();
      proc = std::make_unique<tulk_test::server_process>(
          tulk_test::build_dir() + "/bin/tulk-vovoro",
          std::vector<std::string>{"-d", conf.string(), "-b", "127.0.0.1:" + std::to_string(port)},
          std::vector<tulk_test::EnvChange>{{"TULK_DEBUG", "1"}, {"TULK_INIT_PASSWORD", std::nullopt}});
      if (proc->wait_for("]: listening on ")) {
        for (const auto& name : projects_written)
          if (!wait_opened(name)) FAIL() << "repository `" << name << "' not opened: " << proc->err();
        return;
      }
      if (proc->err().find("async_listen") == std::string::npos) break;
    }
    FAIL() << "server did not start: " << (proc ? proc->err() : "");
  }

  // Waits until the running server has opened the repository of project
  // name, or failed to (both are told on stderr); false when neither came.
  bool wait_opened(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string loaded = "loaded repo `" + name + "': ", failed = "failed to load repo `" + name + "': ";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string err = proc->err();
      if (err.find(loaded) != std::string::npos || err.find(failed) != std::string::npos) return true;
      if (!proc->running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A gentle stop: the exit status.
  int stop() {
    proc->signal(SIGINT);
    const auto status = proc->wait();
    EXPECT_TRUE(status.has_value()) << "the server did not stop";
    return status.value_or(-1);
  }

  static std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

  tulk_test::TestCA ca;
  tulk_test::TempDir dir;
  std::filesystem::path conf = dir / "conf";
  std::uint16_t port = 0;
  std::vector<std::string> projects_written;  // by write_tables, awaited by start
  std::unique_ptr<tulk_test::server_process> proc;
};

// A protocol client of the running server, on its own io_context.
class client {
 public:
  explicit client(std::uint16_t port)
      : ctx(tulk::connection::client_tls_context()), end(io.get_executor(), ctx, "127.0.0.1") {
    namespace cbw = tulk::cb_wrapper_PRIV;
    auto done = std::make_shared<std::optional<boost::system::error_code>>();
    end->do_connect_cli({asio::ip::make_address("127.0.0.1"), port},
                        cbw::make<tulk::connection::impl::ConnOp>(
                            [done](const boost::system::error_code& ec) { *done = ec; }));
    tulk_test::run_until(io, [&] { return done->has_value(); });
    if (!done->has_value() || **done) throw std::runtime_error("connect failed");
    get(api.handshake(end));
  }

  template <class T>
  tulk::likely<T> outcome(tulk::future<T>&& f) {
    auto got = std::make_shared<std::optional<tulk::likely<T>>>();
    std::move(f).async_wait(io.get_executor(), [got](tulk::likely<T>&& r) { got->emplace(std::move(r)); });
    if (!tulk_test::run_until(io, [&] { return got->has_value(); }, std::chrono::seconds(20)))
      return std::error_code(ETIMEDOUT, std::generic_category());
    return std::move(**got);
  }

  // The value; an error fails the test and throws.
  template <class T>
  T get(tulk::future<T>&& f) {
    tulk::likely<T> r = outcome(std::move(f));
    if (!r.has_value()) {
      std::string why = r.error().message();
      if (r.has_exception()) {
        try {
          std::rethrow_exception(r.exception());
        } catch (const std::exception& e) {
          why = e.what();
        }
      }
      throw std::runtime_error("request failed: " + why);
    }
    return std::move(r).get();
  }

  void login(const std::string& user, const std::string& password) {
    const auto r = get(api.login(end, user, password));
    if (r.tier == 99) throw std::runtime_error("login refused: " + r.gecos);
  }
  std::uint64_t select(const std::string& repo) { return get(api.select(end, repo)).commit_count; }

  // A commit of d declaring the local history; an accepted one joins it.
  template <class K>
  tulk::vivev_api::commit_result commit(const tulk::delta<K>& d) {
    const auto r = get(api.commit(end, K::value, file_of(encoded(d)), history.body_count(), history.tail_tip()));
    if (r.nid0 != 0) history.add_tail(static_cast<std::uint32_t>(r.id));
    return r;
  }

  // Loads the commits the local history lacks below upto and holds them.
  std::vector<record> catch_up(std::uint64_t upto) {
    std::vector<record> got = records_of(get(api.get_commits(end, file_of(encoded(history)), upto)).file);
    for (const record& r : got) add(r.info.id);
    return got;
  }

  void add(std::uint32_t id) {
    if (id < history.body_count()) return;
    tulk::commit_history h;
    // Rebuild in ascending order with id among the held numbers.
    std::vector<std::uint32_t> tail(history.tail().rbegin(), history.tail().rend());
    tail.push_back(id);
    std::sort(tail.begin(), tail.end());
    tail.erase(std::unique(tail.begin(), tail.end()), tail.end());
    if (history.body_count()) h.body_count(history.body_count());
    for (std::uint32_t t : tail) h.add_tail(t);
    history = std::move(h);
  }

  asio::io_context io;
  asio::ssl::context ctx;
  tulk::client_end end;
  tulk::vivev_api api;
  tulk::commit_history history;  // what this client holds
};

// A logged-in client that has selected repo once the server loaded it (a
// root's select starts the loading).
inline std::unique_ptr<client> open_repo(std::uint16_t port, const std::string& user, const std::string& password,
                                         const std::string& repo, std::uint64_t* count = nullptr) {
  auto c = std::make_unique<client>(port);
  c->login(user, password);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto r = c->outcome(c->api.select(c->end, repo));
    if (r.has_value()) {
      if (count) *count = r.get().commit_count;
      return c;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("repository not loaded");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The server's snapshot (GET.MODEL) once there is one; empty after 20 s
// without.
inline tulk::mem_file model_of(client& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    tulk::mem_file f = c.get(c.api.get_model(c.end)).file;
    if (f.length() > 0 || std::chrono::steady_clock::now() > deadline) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace server_testing
