// The API's accounts and projects: registration, and the tier and stage
// changes of administrators (the web login: http-login.cc). Password
// hashing and the account and project files' locks are work for the pool;
// the answer follows on the event loop.
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vovoro/accounts.hh"
#include "vovoro/env.hh"
#include "vovoro/http-api.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-front.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/projects.hh"

namespace tulk::http_PRIV {

namespace {

constexpr std::uint32_t kAdmin = 1;
constexpr std::uint32_t kFrozen = 4;  // the last stage
constexpr std::size_t kGecosLimit = 256;

// The outcome of a pool job that answers in words; none: 401.
using worded = std::optional<std::string>;

using entry = name_number;

// Entries each ended by a line feed, with extra line feeds between them;
// the number is digits, or "-" and digits (negated modulo 2^32), whose
// value fits 32 bits. None when the body is malformed.
std::optional<std::vector<entry>> parse_entries(std::string_view body) {
  std::vector<entry> out;
  std::size_t i = 0;
  for (;;) {
    while (i < body.size() && body[i] == '\n') ++i;
    if (i == body.size()) return out;
    const std::size_t colon = body.find(':', i);
    if (colon == std::string_view::npos) return std::nullopt;
    entry e{std::string(body.substr(i, colon - i))};
    i = colon + 1;
    const bool negative = i < body.size() && body[i] == '-';
    if (negative) ++i;
    if (i == body.size() || body[i] < '0' || body[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(body[i] - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    e.number = static_cast<std::uint32_t>(value);
    if (negative) e.number = 0u - e.number;
    if (i == body.size() || body[i] != '\n') return std::nullopt;
    ++i;
    out.push_back(std::move(e));
  }
}

// Only the tiers the rules know: an account of any other would rank
// where no check expects it.
bool defined_tier(std::uint32_t number) {
  return number <= static_cast<std::uint32_t>(tier::nobody) && to_string(static_cast<tier>(number)) != "invalid";
}

// Applies the entries in body order, each through a writer of its name;
// the first unknown name stops there, the entries before it stay applied.
template <class Writer, class Set>
std::string apply_entries(vovoro_env& env, const std::vector<entry>& entries, std::string_view missing, Set set) {
  for (const entry& e : entries) {
    Writer writer(env, e.name);
    if (!writer) return std::string(missing).append(e.name);
    set(writer, e.number);
  }
  return "ok";
}

// The answer of a change, once its file holds it; else why it does not
// (the change stays and is saved at a later pass).
std::string saved(vovoro_env& env, std::uint32_t flag, std::string answer) {
  std::string why = env.wait_saved(flag);
  return why.empty() ? answer : why;
}

// Gecos is one field of one line of the accounts file.
void check_gecos(std::string_view gecos) {
  for (const char ch : gecos) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) throw std::runtime_error("Gecos contains invalid characters.");
  }
  if (gecos.size() > kGecosLimit) throw std::runtime_error("Gecos too long.");
}

}  // namespace

std::unique_ptr<HttpResponse> http_api::handle_http_register(https_connection& c) {
  const request& req = c.req();
  const std::string_view body = req.body();
  if (req.method() != http::verb::post || body.empty()) return server_err(req);
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon + 1 == body.size()) return server_err(req);
  const std::size_t lf = body.find('\n', colon + 1);
  if (lf == std::string_view::npos) return server_err(req);
  auto job = [&env = _front.env, name = std::string(body.substr(0, colon)),
              password = std::string(body.substr(colon + 1, lf - colon - 1)),
              gecos = std::string(body.substr(lf + 1))]() -> worded {
    try {
      vovoro_env::check_username(name);
      vovoro_env::bytes16 salt_hash;
      vovoro_env::prepare_hash(salt_hash, password);
      check_gecos(gecos);
      {
        account_writer account(env, name, salt_hash, gecos);
        if (!account) return "Username already exists";
      }
      // Answered once a crash keeps it.
      return env.wait_saved(vovoro_env::save_accounts_flag);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  reply_when_done(c, run_on_pool(_front.pool, _front.home, std::move(job)));
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::handle_http_chtier(https_connection& c) {
  std::vector<entry> entries;
  std::uint32_t caller = 0;
  if (auto refusal = admin_request(c, entries, caller)) return refusal;
  for (const entry& e : entries)
    if (!defined_tier(e.number)) return server_err(c.req());
  // A change to a rank above the caller's own.
  for (const entry& e : entries)
    if (e.number < caller) return unauthorized(c.req());
  auto job = [&env = _front.env, entries = std::move(entries), caller]() -> worded {
    // Only root changes accounts that do not rank below the caller.
    if (caller != 0)
      for (const entry& e : entries)
        if (account_reader account(env, e.name); account && static_cast<std::uint32_t>(account.tier()) <= caller)
          return std::nullopt;
    return saved(env, vovoro_env::save_accounts_flag,
                 apply_entries<account_writer>(env, entries, "User not found: ", [](account_writer& a, std::uint32_t t) {
                   a.tier(static_cast<tier>(t));
                 }));
  };
  reply_when_done(c, run_on_pool(_front.pool, _front.home, std::move(job)));
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::handle_http_chstage(https_connection& c) {
  std::vector<entry> entries;
  std::uint32_t caller = 0;
  if (auto refusal = admin_request(c, entries, caller)) return refusal;
  for (const entry& e : entries)
    if (e.number > kFrozen) return server_err(c.req());
  auto job = [&env = _front.env, entries = std::move(entries)]() -> worded {
    return saved(env, vovoro_env::save_projects_flag,
                 apply_entries<project_writer>(env, entries, "Project not found: ", [](project_writer& p, std::uint32_t s) {
                   p.stage(static_cast<stage>(s));
                 }));
  };
  reply_when_done(c, run_on_pool(_front.pool, _front.home, std::move(job)));
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::admin_request(https_connection& c, std::vector<entry>& entries,
                                                      std::uint32_t& caller) {
  const request& req = c.req();
  if (req.method() != http::verb::post) return server_err(req);
  const HttpSession* login = _front.logins.check_http_auth(req);
  if (!login || login->tier > kAdmin) return unauthorized(req);
  caller = login->tier;
  if (req.body().empty()) return server_err(req);
  auto parsed = parse_entries(req.body());
  if (!parsed) return server_err(req);
  entries = std::move(*parsed);
  return nullptr;
}

void http_api::reply_when_done(https_connection& c, future<worded>&& done) {
  std::move(done).async_wait(_front.home, [this, conn = c.shared_from_this()](likely<worded>&& r) {
    conn->answer([&] {
      const request& req = conn->req();
      if (!r.has_value()) return server_err(req);
      if (!r.get()) return unauthorized(req);
      return api_answer(req, std::move(*r.get()));
    });
  });
}

}  // namespace tulk::http_PRIV
