/*
 * Ties a request to its login by token. request_token() takes the token from the headers,
 * check_http_auth() looks it up in _table and confirms the account behind it, and add() fills that
 * table. Stale sessions leave by the sweep in add() or when their own token is looked up.
 */
#include "vovoro/http-logins.hh"

#include <ctime>

#include "vovoro/accounts.hh"

namespace tulk::http_PRIV {

bool request_token(const request& req, std::string& token) {
  const auto cookie = req.find(http::field::cookie);
  if (cookie != req.end() && cookie->value().size() >= 6) {
    const std::string_view value = sv(cookie->value());
    const std::size_t at = value.find("token=");
    if (at != std::string_view::npos) {
      const std::string_view rest = value.substr(at + 6);
      // For "a=1; token=abc; b=2" rest is "abc; b=2" and the token "abc"; without a ";" find gives
      // npos and substr keeps all of rest.
      token.assign(rest.substr(0, rest.find(';')));
      return true;
    }
  }
  const auto auth = req.find(http::field::authorization);
  if (auth == req.end()) return false;
  const std::string_view value = sv(auth->value());
  constexpr std::string_view kBearer = "Bearer ";
  if (!value.starts_with(kBearer)) return false;
  token.assign(value.substr(kBearer.size()));
  return true;
}

bool web_logins::add(const std::string& token, std::string user, std::uint32_t tier, clock::time_point now) {
  std::erase_if(_table, [now](const auto& entry) { return now - entry.second.last_use > kUnusedLimit; });
  const auto [it, added] = _table.try_emplace(token);
  if (!added) return false;
  // last_use is on the steady clock, so setting the system time neither expires nor prolongs a
  // login.
  it->second = HttpSession{std::move(user), tier, static_cast<std::int64_t>(std::time(nullptr)), now};
  return true;
}

const HttpSession* web_logins::check_http_auth(const request& req, clock::time_point now) {
  std::string token;
  if (!request_token(req, token)) return nullptr;
  const auto it = _table.find(token);
  if (it == _table.end()) return nullptr;
  HttpSession& s = it->second;
  if (now - s.last_use > kUnusedLimit) {
    _table.erase(it);
    return nullptr;
  }
  {
    account_reader account(_env, s.user);
    if (!account) {
      _table.erase(it);
      return nullptr;
    }
    s.tier = static_cast<std::uint32_t>(account.tier());
  }
  // Reached only with a live account, so failed lookups do not extend a session.
  s.last_use = now;
  return &s;
}

}  // namespace tulk::http_PRIV
