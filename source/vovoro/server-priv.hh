// The server's internals: the tables, the accept path, the protocol
// sessions and their command handlers. Shared by the server-*.cc files.
//
// Threads: the main loop (io_ctx, run()'s caller) accepts, answers the
// HTTP API and owns the loading of repositories. TLS connections, protocol
// sessions and HTTPS alike, live on loops (Loop): one of the network
// threads (TULK_NET_THREADS), chosen before the TLS handshake, or the main
// one when there are none. A session and its connection are touched only
// by their loop's thread; a
// loop's session table only by that thread too. The one table shared by
// all loops, the loaded repositories, is reached under models_mtx
// (find_model). Pool jobs come back to the loop that started them (weak
// executors, so a job that ends after the loop is gone does no harm).
// Completions hold a plain pointer to PRIV: PRIV owns the loops, so no
// completion runs once PRIV is gone, and none keeps PRIV alive.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/acceptor.hh"
#include "corelib/commit.hh"
#include "corelib/connection.hh"
#include "corelib/likely.hh"
#include "corelib/mem-file.hh"
#include "corelib/print.hh"
#include "corelib/stop-signal.hh"
#include "vovoro/dump-runs.hh"
#include "vovoro/env.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/server.hh"
#include "vovoro/http-front.hh"

class vovoro_model;

namespace tulk {
class commit_queue;
class project_reader;
}  // namespace tulk

namespace tulk {

class vovoro_server::PRIV {
 public:
  using tcp = boost::asio::ip::tcp;
  using msg_hdr_in = connection::msg_hdr_in;

  struct Session;
  // An event loop that serves protocol sessions, and its session table.
  struct Loop {
    explicit Loop(boost::asio::io_context& io) : io(io) {}
    boost::asio::io_context& io;
    std::vector<std::weak_ptr<Session>> sessions;
    std::uint32_t session_ends = 0;
    bool stopping = false;  // the graceful stop has reached this loop
    std::optional<boost::asio::steady_timer> stop_sweep;
    // Commits of this loop's sessions in the commit queues (see serve()
    // in server-loops.cc).
    std::uint32_t commits_out = 0;
  };
  // A network thread's loop.
  struct NetThread {
    boost::asio::io_context io{1};
    Loop loop{io};
    // Keeps the loop running until the stop, with or without sessions.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> serving;
    std::thread thread;
  };

  // One protocol connection's record.
  struct Session : std::enable_shared_from_this<Session> {
    Loop* loop = nullptr;              // runs the connection; add_session makes null the main loop
    std::string user;                  // the last successful LOGIN
    tulk::tier tier = tier::nobody;    // that account's tier
    std::string project;               // the selection; emptied when superseded
    std::uint64_t selected = 0;        // the number of that SELECT (selects)
    tulk::stage stage = stage::initial;       // the project's stage at SELECT
    tulk::tier project_tier = tier::nobody;   // the tier that rules the project
    commit_history history;            // what the client declared it holds
    server_end conn;                   // until the session ends: to close it on a stop
    std::uint32_t refused_logins = 0;  // from 5 on, each reply waits kLoginPenalty
    std::chrono::steady_clock::time_point idle_since;  // no request handled since
  };

  // A loaded repository; made once per project and never removed.
  struct ModelState {
    std::shared_ptr<vovoro_model> model;
    mem_file state;  // the latest snapshot; empty until the first is made
    std::shared_ptr<commit_queue> commits;  // made at the first commit
  };

  // An accepted socket until it is known what it carries. A protocol
  // session keeps it (through its TLS stream) for the connection's life.
  struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
    HttpConnection(tcp::socket&& s, Loop& l) : socket(std::move(s)), guard(socket.get_executor()), loop(l) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;  // bytes read to tell TLS from plain text
    std::optional<connection::tls_stream> ssl_stream;
    boost::asio::steady_timer guard;   // limits detection and handshake
    Loop& loop;                        // the loop of the socket
  };

  using cmd_fn = void (PRIV::*)(Session&, msg_hdr_in, server_end&&);
  struct cmd_entry {
    cmd_fn fn;
    bool takes_body;  // otherwise a body sent along is read and dropped
  };

  PRIV();
  ~PRIV();
  PRIV(const PRIV&) = delete;
  PRIV& operator=(const PRIV&) = delete;

  // Start-up, repositories, shutdown (server.cc).
  void configure(std::string_view dir);
  int run(std::string_view host, std::uint16_t port);
  // Starts replaying a project's repository on the pool, unless it is
  // loaded or loading already; ready, when given, runs on the main loop
  // once the repository is loaded or its load has failed.
  void load_project(std::string&& name, std::function<void()>&& ready = {});
  // The end of a replay: the repository joins the loaded ones, and what
  // waited for it runs.
  void on_project_loaded(std::string&& name, likely<std::shared_ptr<vovoro_model>>&& r);
  // Starts a fresh snapshot of a loaded repository; std::out_of_range when
  // name is not loaded.
  // done, when given, runs on the main loop once the snapshot is in place
  // or has failed.
  // One snapshot at a time per repository (dump_runs): piled up, they held
  // pool threads and delayed the stop.
  void update_state(const std::string& name, std::function<void()>&& done = {});
  void start_dump(const std::string& name);
  void on_dump_done(const std::string& name, likely<mem_file>&& r);
  // A loaded repository's entry as it is now (a copy; any thread), or
  // nothing.
  std::optional<ModelState> find_model(const std::string& name);
  // The repository's commit queue, made at the first call (any thread).
  std::shared_ptr<commit_queue> commit_queue_of(const std::string& name);

  // Accepting and choosing the protocol (server-accept.cc).
  void do_accept();
  void do_handshake(tcp::socket&& socket);
  // The network threads (server-loops.cc): started by run(), they serve
  // until stop_loops (graceful: once their sessions end) and join_loops.
  void start_loops();
  void stop_loops(bool forced);
  void join_loops();
  // The loop for the next protocol session: the network threads in turn,
  // or the main loop when there are none.
  Loop& next_loop();

  // Sessions and dispatch (server-session.cc); on the session's loop.
  void add_session(const std::shared_ptr<Session>& s);
  // A session of l (null: the main loop) has ended.
  void del_session(Loop* l = nullptr);
  // The graceful stop of every loop (main loop): each closes its sessions
  // that have not logged in, and from then on, every second, those silent
  // for kStopGrace; sessions in the middle of a request finish it first.
  void close_idle_sessions();
  // Takes the project from the other sessions of the same account on it,
  // on every loop.
  void supersede_session(Session& s);
  void recv_request(Session& s, server_end&& end);
  // Runs the command handler of a request whose body, if the command takes
  // none, has been dropped.
  void dispatch(Session& s, server_end&& end, const msg_hdr_in& h);
  void handle_message_simple_(server_end&& end, connection::msg_hdr&& h);
  template <class... A>
  void handle_message_simple(server_end&& end, const char* tag, A&&... args) {
    handle_message_simple_(std::move(end), connection::msg_hdr(tag, std::forward<A>(args)...));
  }

  // Session commands (server-commands.cc).
  void handle_CMD_LOGIN(Session& s, msg_hdr_in h, server_end&& end);  // server-login.cc
  void handle_CMD_SELECT(Session& s, msg_hdr_in h, server_end&& end);
  void handle_CMD_GET_CATALOG(Session& s, msg_hdr_in h, server_end&& end);
  void handle_CMD_GET_STATE(Session& s, msg_hdr_in h, server_end&& end);
  void handle_CMD_GET_MODEL(Session& s, msg_hdr_in h, server_end&& end);
  void handle_CMD_GET_COMMIT(Session& s, msg_hdr_in h, server_end&& end);
  void handle_CMD_GET_COMMITS(Session& s, msg_hdr_in h, server_end&& end);
  // GET.COMMITS once the request's history is read.
  void on_commits_history(const Session& s, server_end&& end, std::uint64_t bound, likely<commit_history>&& r);
  void handle_CMD_COMMIT(Session& s, msg_hdr_in h, server_end&& end);
  // "OK" and the file's content, or "ERR" when it cannot be opened or read.
  void send_file(Session& s, const std::string& path, server_end&& end);

  // A reply line without body, after dropping the request's body (of at
  // most limit bytes) if it has one.
  void refuse(server_end&& end, const char* tag, std::string_view text, std::uint64_t limit = small_body_limit);
  // The tier that rules user (of account tier `account`) in the project:
  // root stays root; otherwise the access list's word, when it has one.
  static tier effective_tier(std::string_view user, tier account, const project_reader& project);

  // The main loop's context. Its handlers may hold connections of the
  // network threads, so they are dropped first, while those loops are
  // still there.
  struct main_context : boost::asio::io_context {
    using io_context::io_context;
    void drop_handlers() { shutdown(); }
  };

  std::shared_ptr<vovoro_env> env;
  main_context io_ctx{1};
  Loop main_loop{io_ctx};
  std::vector<std::weak_ptr<Session>>& sessions = main_loop.sessions;  // the main loop's
  // The network threads for protocol sessions (TULK_NET_THREADS; by
  // default half the processors, at most 8; 0: the main loop serves them
  // all).
  std::vector<std::unique_ptr<NetThread>> net_threads;
  std::size_t next_net = 0;
  // Commits in the commit queues, of all loops.
  std::atomic<std::uint32_t> commits_out{0};
  std::atomic<std::uint64_t> selects{0};  // SELECTs that took a project, on every loop
  boost::asio::thread_pool pool;
  boost::asio::ssl::context ssl_ctx;
  Acceptor acceptor;
  std::unordered_map<std::string, cmd_entry> cmd_handlers;
  std::mutex models_mtx;
  std::unordered_map<std::string, ModelState> models;  // under models_mtx
  // Projects being replayed, with what waits for them (main loop).
  std::unordered_map<std::string, std::vector<std::function<void()>>> loading;
  dump_runs dumping;  // snapshots being made (main loop)
  stop_signal stop_sig;
  // Request bodies in memory (TULK_BODY_BUDGET, MiB; 512).
  body_budget bodies;

  // How long a new connection may take to show TLS or plain text and to
  // finish its TLS handshake (TULK_HANDSHAKE_TIMEOUT, seconds; 30).
  std::chrono::milliseconds handshake_limit;

  // HTTPS connections and the plain-HTTP redirect.
  http_PRIV::http_front http{*env, pool, io_ctx.get_executor()};

 private:
  void on_request(Session& s, server_end&& end, const boost::system::error_code& ec, const msg_hdr_in& h);
  void stop_sessions(Loop& l);
  void sweep_stopping(Loop& l);
  void on_detected(const std::shared_ptr<HttpConnection>& c, bool tls);
  // Reads the ClientHello to its end, then hands the connection to the
  // next network loop.
  void read_hello(const std::shared_ptr<HttpConnection>& c);
  void on_hello(const std::shared_ptr<HttpConnection>& c);
  void start_handshake(const std::shared_ptr<HttpConnection>& c);
  void on_handshake(const std::shared_ptr<HttpConnection>& c, std::size_t used);
  void arm_guard(const std::shared_ptr<HttpConnection>& c);
};

// Tiers and stages compared as the unsigned numbers they are on the wire.
inline std::uint32_t number(tier t) { return static_cast<std::uint32_t>(t); }
inline std::uint32_t number(stage s) { return static_cast<std::uint32_t>(s); }

}  // namespace tulk
