// The web login (/api/login): its turn at the login throttle, the password
// check on the pool, the token and the answer on the event loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/print.hh"
#include "vovoro/accounts.hh"
#include "vovoro/credentials.hh"
#include "vovoro/env.hh"
#include "vovoro/http-api.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/http-throttle-turn.hh"
#include "vovoro/login-throttle.hh"
#include "vovoro/pool-job.hh"

namespace tulk::http_PRIV {

namespace {

// opened implies known; gecos, tier and token are filled only when opened is true.
struct login_outcome {
  bool known = false;   // the account exists
  bool opened = false;  // the password opens it
  std::string gecos;
  std::uint32_t tier = 0;
  std::string token;
};

}  // namespace

// One login request from its turn to its answer (take_turn); the
// connection stays with the request meanwhile.
class web_login {
 public:
  using clock = login_throttle::clock;

  // The connection must already be owned by a shared_ptr, or shared_from_this() throws.
  web_login(http_api& api, https_connection& c, std::string user, std::string password)
      : _api(&api), _conn(c.shared_from_this()), _user(std::move(user)), _password(std::move(password)),
        _peer(c.peer_address()) {}

  login_throttle& throttle() const { return *front().throttle; }
  std::string_view key() const { return _user; }
  const boost::asio::ip::address& peer() const { return _peer; }
  clock::time_point since() const { return _since; }
  boost::asio::io_context::executor_type where() const { return front().home; }
  https_connection& connection() const { return *_conn; }
  bool stopping() const { return front().stopping(); }

  // Like stopped() and held_back(), this consumes the object, but it goes on to the password check
  // where those two write an answer at once.
  void admitted(login_throttle::ticket&& ticket) && { std::move(*this).check(std::move(ticket)); }

  void stopped() && {
    _conn->write_response(_api->api_status(_conn->req(), http::status::service_unavailable, ""));
  }

  // 429, with the seconds until the next turn.
  void held_back(clock::time_point next) && {
    _conn->write_response(http_too_many_attempts(_conn->req(), front().env.server_name, next - clock::now()));
  }

 private:
  http_front& front() const { return _api->_front; }

  // An unknown name costs the same hashing as a wrong password.
  void check(login_throttle::ticket&& ticket) && {
    // Runs on a pool thread, so it carries its own user and password and leaves the connection
    // alone. The user is copied because answer() still needs _user; the password is moved, as
    // nothing here reads it again. env is held by reference and must outlive the job.
    auto job = [&env = front().env, user = _user, password = std::move(_password)] {
      login_outcome out;
      {
        // The inner block ends the reader's life before the token is made.
        account_reader account(env, user);
        if (!account) {
          credentials_PRIV::hash_for_no_account(password);
          return out;
        }
        out.known = true;
        out.opened = account.login(password);
        if (!out.opened) return out;
        out.gecos = account.gecos();
        out.tier = static_cast<std::uint32_t>(account.tier());
      }
      out.token = vovoro_env::random_token(password);
      return out;
    };
    const auto home = front().home;
    // The result comes back on home, where the web logins live. The handler takes over this object
    // and the ticket, so neither may be used after this call.
    run_on_pool(front().pool, home, std::move(job))
        .async_wait(home, [self = std::move(*this), ticket = std::move(ticket)](likely<login_outcome>&& r) mutable {
          std::move(self).answer(std::move(r), std::move(ticket));
        });
  }

  void answer(likely<login_outcome>&& r, login_throttle::ticket&& ticket) && {
    const request& req = _conn->req();
    // A job that failed says nothing about the password, so the ticket gets neither refused() nor
    // opened().
    if (!r.has_value()) {
      print("login failed: ", failure_text(r));
      return _conn->write_response(_api->server_err(req));
    }
    login_outcome& out = r.get();
    // An unknown name differs from a wrong password only in this log line: both count as refused
    // and get the same 401.
    if (!out.known) print("User not found: ", _user);
    if (!out.opened) {
      ticket.refused();
      return _conn->write_response(_api->unauthorized(req));
    }
    // The password was right, so the ticket is settled as opened even if add() then fails and the
    // answer is a server error.
    ticket.opened();
    if (!front().logins.add(out.token, _user, out.tier)) return _conn->write_response(_api->server_err(req));
    // The tier goes out as a JSON string: 3 becomes "3".
    std::string text = str_glue("{\"token\": ", json_string(out.token), ",\"gecos\": ", json_string(out.gecos),
                                ",\"tier\": \"", out.tier, "\"}")
                           .str();
    const std::string cookie = str_glue("token=", out.token, "; Path=/; HttpOnly; Secure; SameSite=Strict").str();
    _conn->write_response(_api->api_answer(req, std::move(text), cookie));
  }

  // A plain pointer: the API and its front must outlive every pending login.
  http_api* _api;
  std::shared_ptr<https_connection> _conn;
  std::string _user, _password;
  boost::asio::ip::address _peer;
  // Set once at construction; moving the object carries the time along.
  clock::time_point _since = clock::now();
};

std::unique_ptr<HttpResponse> http_api::handle_http_login(https_connection& c) {
  const request& req = c.req();
  const std::string_view body = req.body();
  if (req.method() != http::verb::post || body.empty()) return server_err(req);
  // Splits at the first colon, so a password may hold more of them: "ops:a:b" is user "ops" with
  // password "a:b".
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos) return server_err(req);
  take_turn(web_login(*this, c, std::string(body.substr(0, colon)), std::string(body.substr(colon + 1))));
  // Null because there is no answer to hand back: web_login writes it to the connection itself.
  return nullptr;
}

}  // namespace tulk::http_PRIV
