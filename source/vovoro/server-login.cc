// The protocol's LOGIN: its turn at the login throttle, the password check
// on the pool, the reply and the session's new account.
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "vovoro/accounts.hh"
#include "vovoro/credentials.hh"
#include "vovoro/login-throttle.hh"
#include "vovoro/peer-left.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/server-priv.hh"

namespace tulk {

namespace {

using Session = vovoro_server::PRIV::Session;
using boost::system::error_code;

struct login_outcome {
  bool known = false;
  bool opened = false;
  tulk::tier tier = tier::nobody;
  std::string gecos;
};

// The peer of a protocol connection; the unspecified address once the
// socket has gone (the reply then goes nowhere anyway).
boost::asio::ip::address peer_of(const server_end& end) {
  error_code ec;
  const auto ep = end.get()->stream()->next_layer().remote_endpoint(ec);
  return ec ? boost::asio::ip::address() : ep.address();
}

// One LOGIN from its turn to its reply. While the throttle holds the name
// or the address back it waits on a timer of the session's loop, so no
// thread is held.
class protocol_login {
 public:
  protocol_login(vovoro_server::PRIV& priv, Session& s, server_end&& end, std::string user, std::string password)
      : _priv(&priv), _session(s.shared_from_this()), _end(std::move(end)), _user(std::move(user)),
        _password(std::move(password)), _peer(peer_of(_end)) {}

  void take_turn() && {
    login_throttle::turn t = _priv->http.throttle->take(_user, _peer);
    if (t.admitted) return std::move(*this).check(std::move(t.admitted));
    if (t.retry_at - _since > login_throttle::kLongestHold) {
      ++_session->refused_logins;
      return _priv->handle_message_simple(std::move(_end), "NO", "Too many failed logins; try again later.");
    }
    std::move(*this).wait_until(t.retry_at);
  }

 private:
  using clock = login_throttle::clock;

  // In steps, so that a peer that leaves or a stop ends the wait soon.
  void wait_until(clock::time_point at) && {
    const clock::time_point step = std::min(at, clock::now() + login_throttle::kLookEvery);
    auto timer = std::make_shared<boost::asio::steady_timer>(_session->loop->io, step);
    timer->async_wait([self = std::move(*this), timer, at](const error_code&) mutable { std::move(self).resume(at); });
  }

  void resume(clock::time_point at) && {
    connection::impl* c = _end.get();
    if (!_session->conn) return;  // the session has ended
    // Nobody to answer: the session ends (its next read waits for this
    // reply, so it would not notice by itself).
    if (peer_left(c->stream()->next_layer()))
      return c->do_close_conn(error_code(ECONNRESET, boost::system::generic_category()));
    // A stop waits for this answer.
    if (_session->loop->stopping) return _priv->handle_message_simple(std::move(_end), "ERR", "server stopping");
    if (clock::now() < at) return std::move(*this).wait_until(at);
    std::move(*this).take_turn();
  }

  // The hashing takes milliseconds: on the pool, so that a flood of LOGINs
  // does not hold up the other sessions. An unknown name costs the same
  // hashing as a wrong password.
  void check(login_throttle::ticket&& ticket) && {
    auto job = [env = _priv->env, user = _user, password = std::move(_password)] {
      login_outcome out;
      account_reader account(*env, user);
      if (!account) {
        credentials_PRIV::hash_for_no_account(password);
        return out;
      }
      out.known = true;
      out.opened = account.login(password);
      out.tier = account.tier();
      out.gecos = account.gecos();
      return out;
    };
    const auto home = _session->loop->io.get_executor();
    run_on_pool(_priv->pool, home, std::move(job))
        .async_wait(home, [self = std::move(*this), ticket = std::move(ticket)](likely<login_outcome>&& r) mutable {
          std::move(self).answer(std::move(r), std::move(ticket));
        });
  }

  void answer(likely<login_outcome>&& r, login_throttle::ticket&& ticket) && {
    if (!r) return _priv->handle_message_simple(std::move(_end), "ERR", header_text(failure_text(r), 5));
    const login_outcome& out = r.get();
    if (!out.known) print("User not found: ", _user);
    if (!out.opened) {
      ticket.refused();
      ++_session->refused_logins;
      return _priv->handle_message_simple(std::move(_end), "NO", "Authentication failure.");
    }
    ticket.opened();
    Session& s = *_session;
    if (_user != s.user) {
      // Nothing chosen under the previous account carries over.
      s.project.clear();
      s.stage = stage::initial;
      s.project_tier = tier::nobody;
      s.history = commit_history();
    }
    s.user = std::move(_user);
    s.tier = out.tier;
    const std::size_t used = connection::msg_hdr("OK", number(out.tier), "").hdr.length;
    _priv->handle_message_simple(std::move(_end), "OK", number(out.tier), header_text(out.gecos, used));
  }

  vovoro_server::PRIV* _priv;
  std::shared_ptr<Session> _session;
  server_end _end;
  std::string _user, _password;
  boost::asio::ip::address _peer;
  clock::time_point _since = clock::now();
};

}  // namespace

void vovoro_server::PRIV::handle_CMD_LOGIN(Session& s, msg_hdr_in h, server_end&& end) {
  const std::string_view args = h.args();
  const auto colon = args.find(':');
  if (colon == std::string_view::npos) return handle_message_simple(std::move(end), "ERR", "need USERNAME:PASSWORD");
  protocol_login(*this, s, std::move(end), std::string(args.substr(0, colon)), std::string(args.substr(colon + 1)))
      .take_turn();
}

}  // namespace tulk
