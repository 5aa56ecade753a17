// Web logins: the table of tokens handed out by /api/login, and the search
// for the login of a request (check_http_auth).
//
// A login is dropped once unused for 12 hours. Every lookup re-reads the
// account's current tier, so a demoted user loses rights at once and a
// removed account logs out. Tokens live in memory only and never appear
// in a debug line.
//
// Threads: the event loop only; lookups take the accounts lock shared for
// a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vovoro/http-response.hh"

namespace tulk {

class vovoro_env;

namespace http_PRIV {

struct HttpSession {
  std::string user;
  std::uint32_t tier = 0;    // the account's tier at the last lookup
  std::int64_t login_time = 0;  // seconds since the epoch
  std::chrono::steady_clock::time_point last_use;
};

// The token a request carries: the first Cookie field's text after
// "token=" up to the next ";" (when that field is at least 6 characters
// long and holds "token="), else an Authorization field "Bearer <t>";
// false when there is none.
bool request_token(const request& req, std::string& token);

class web_logins {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kUnusedLimit{12};

  explicit web_logins(const vovoro_env& env) : _env(env) {}

  // Enters a login under a fresh token; false (and nothing added) when the
  // token is taken. Drops the logins unused too long.
  bool add(const std::string& token, std::string user, std::uint32_t tier, clock::time_point now = clock::now());

  // The login of the request with its user's current tier, or null: no
  // token, an unknown or expired one, or an account that no longer exists.
  // Valid until the next add() or lookup.
  const HttpSession* check_http_auth(const request& req, clock::time_point now = clock::now());

  std::size_t size() const { return _table.size(); }

 private:
  const vovoro_env& _env;
  std::unordered_map<std::string, HttpSession> _table;
};

}  // namespace http_PRIV
}  // namespace tulk
