#include "vovoro/server.hh"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "vovoro/seconds-setting.hh"
#include "vovoro/server-priv.hh"
#include "vovoro/tls-hello.hh"

namespace tulk {

namespace asio = boost::asio;
namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;

namespace {

// The reason of the oldest error on OpenSSL's queue (the cause; the later
// ones only name the layers it passed); empties the queue.
std::string tls_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (ERR_SYSTEM_ERROR(e)) return std::strerror(ERR_GET_REASON(e));
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : str_glue("error ", e).str();
}

// The first offered protocol that the server speaks, in the client's
// order; none (the handshake goes on without one) when it offers neither.
int alpn_select_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  const std::string_view name = alpn_pick(in, inlen);
  if (name.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(name.data());
  *outlen = static_cast<unsigned char>(name.size());
  return SSL_TLSEXT_ERR_OK;
}

// TULK_BODY_BUDGET (MiB) or 512 MiB.
std::uint64_t body_budget_from_environment() {
  constexpr std::uint64_t fallback = 512;
  const char* text = std::getenv("TULK_BODY_BUDGET");
  if (!text || !*text) return fallback << 20;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  if (errno || *end || mib == 0 || mib > (1u << 20) || *text == '-') {
    std::cerr << str_glue("warning: TULK_BODY_BUDGET `", text, "' ignored (MiB, above 0)\n").str() << std::flush;
    return fallback << 20;
  }
  return static_cast<std::uint64_t>(mib) << 20;
}

}  // namespace

vovoro_server::PRIV::PRIV()
    : env(std::make_shared<vovoro_env>()),
      pool(std::max(1u, std::thread::hardware_concurrency())),
      ssl_ctx(asio::ssl::context::tls),
      acceptor(io_ctx.get_executor()),
      bodies(body_budget_from_environment()),
      handshake_limit(seconds_setting("TULK_HANDSHAKE_TIMEOUT", std::chrono::milliseconds(30000))) {
  // TLS 1.2 or newer; no compression (it leaks secrets through sizes) and
  // no renegotiation (a client could make the server redo the costly part).
  SSL_CTX* tls = ssl_ctx.native_handle();
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  SSL_CTX_set_options(tls, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  http.repos.find = [this](const std::string& name) -> std::shared_ptr<vovoro_model> {
    const std::optional<ModelState> m = find_model(name);
    return m ? m->model : nullptr;
  };
  http.repos.all = [this] {
    http_PRIV::model_list out;
    std::lock_guard lk(models_mtx);
    for (const auto& [name, m] : models) out.emplace_back(name, m.model);
    return out;
  };
  http.repos.open = [this](const std::string& name, std::function<void()> ready) {
    load_project(std::string(name), std::move(ready));
  };

  cmd_handlers = {
      {"LOGIN", {&PRIV::handle_CMD_LOGIN, false}},
      {"SELECT", {&PRIV::handle_CMD_SELECT, false}},
      {"GET_CATALOG", {&PRIV::handle_CMD_GET_CATALOG, false}},
      {"GET_STATE", {&PRIV::handle_CMD_GET_STATE, false}},
      {"GET_COMMIT", {&PRIV::handle_CMD_GET_COMMIT, false}},
      {"GET_COMMITS", {&PRIV::handle_CMD_GET_COMMITS, true}},
      {"GET_MODEL", {&PRIV::handle_CMD_GET_MODEL, false}},
      {"COMMIT", {&PRIV::handle_CMD_COMMIT, true}},
  };
}

vovoro_server::PRIV::~PRIV() { io_ctx.drop_handlers(); }

void vovoro_server::PRIV::configure(std::string_view dir) {
  env->prepare(dir);
  SSL_CTX* tls = ssl_ctx.native_handle();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(tls, env->cert_path.c_str()) != 1)
    throw CliErrorMsg("use_certificate_file(`", env->cert_path, "'): ", tls_error());
  if (SSL_CTX_use_PrivateKey_file(tls, env->key_path.c_str(), SSL_FILETYPE_PEM) != 1)
    throw CliErrorMsg("use_private_key_file(`", env->key_path, "'): ", tls_error());
  SSL_CTX_set_alpn_select_cb(tls, &alpn_select_cb, nullptr);
  if (const std::size_t n = http_PRIV::remove_cut_uploads(*env)) print("removed cut uploads: ", n);
  for (std::string& name : env->projects()) load_project(std::move(name));
}

int vovoro_server::PRIV::run(std::string_view host, std::uint16_t port) {
  // Keeps the loop running until a stop is asked, with or without a
  // listener.
  auto serving = asio::make_work_guard(io_ctx);
  start_loops();
  error_code listen_error;
  if (host.empty() && port == 0) {
    std::cerr << "warning: no bind address (-b host:port): not listening\n" << std::flush;
  } else {
    acceptor.addresses.emplace_back(std::string(host), port);
    acceptor.backlog = 10;
    acceptor.do_listen(cbw::make<Acceptor::AsyncOp>([this, &listen_error](const error_code& ec) {
      if (ec) {
        listen_error = ec;
        return io_ctx.stop();
      }
      for (const auto& ep : acceptor.local_endpoints()) print("listening on ", ep);
      do_accept();
    }));
  }

  stop_sig.on_stop = [this, &serving](unsigned level) {
    // Also while the main loop has ended and the network threads still
    // serve their last sessions.
    if (level >= 2) stop_loops(true);
    asio::post(io_ctx, [this, level, &serving] {
      if (level >= 2) return io_ctx.stop();
      http.stop();
      serving.reset();
      close_idle_sessions();
      try {
        acceptor.close();
      } catch (const std::exception& e) {
        print("close listener: ", e.what());
      }
    });
  };
  stop_sig.start();

  std::thread save_thread([env = env] {
    print("begin save thread");
    while (env->save_configs()) {
    }
    print("end save thread");
  });

  print("before run");
  std::exception_ptr failure;
  std::size_t events = 0;
  for (;;) {
    try {
      events += io_ctx.run();
      break;
    } catch (const std::exception& e) {
      // What escapes a handler ends its own work only (its connection is
      // released with the handler); the loop goes on.
      std::cerr << str_glue("error: event loop: ", e.what(), '\n').str() << std::flush;
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  // After a graceful stop the network threads end with their last
  // sessions; otherwise at once.
  stop_loops(failure || listen_error || stop_sig.level() >= 2);
  join_loops();
  print("server stopped normally, ", events, " events.");
  stop_sig.stop();
  stop_sig.join();
  env->save_configs_end();
  save_thread.join();
  print("after run");
  pool.join();
  if (failure) std::rethrow_exception(failure);
  if (listen_error) {
    std::cerr << str_glue("error: async_listen(): ", listen_error.message(), '\n').str() << std::flush;
    return 1;
  }
  if (stop_sig.level() >= 2) {
    std::cerr << "forced stop\n" << std::flush;
    return 1;
  }
  return env->all_saved() ? 0 : 1;
}

vovoro_server::vovoro_server(Args&& args) : _args(std::move(args)), _priv(std::make_shared<PRIV>()) {}

vovoro_server::~vovoro_server() = default;

void vovoro_server::configure() { _priv->configure(_args.dir); }

int vovoro_server::run() { return _priv->run(_args.host, _args.port); }

void vovoro_server::emergency() {}

}  // namespace tulk
