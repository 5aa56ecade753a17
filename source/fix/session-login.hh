// SessionImpl: from the connection arguments to a logged-in connection
// (included by session-impl.hh). Every step but the three entry
// operations runs on the io thread; exactly one step is pending at a time.
#pragma once

#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "corelib/cb-wrapper.hh"
#include "corelib/print.hh"

namespace tulk::fix {

namespace session_PRIV {
// Takes a session from its stored arguments to an accepted login as a chain of asynchronous steps,
// each starting the next from its completion handler. A literal address goes straight to
// connecting, while a host name is resolved first and its addresses are tried in turn; handshake,
// login and selection follow on the same connection. An empty password pauses the chain until
// got_passwd resumes it, and a failed connection or a network failure pauses it until
// retry_connect does. The handlers hold the session through self() and hand the connection along,
// so both outlive the pending operation.
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}
}  // namespace session_PRIV

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::login() {
  TULK_INVARIANT(_args.has_value());
  this->window_title(str_glue(target_name(), "/", _args->repo, "[*]").str());
  change_stage(SessionStage::Connecting);
  _state_man.apply_changes();
  boost::asio::post(io_ex(), [s = self()] { s->start(); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::start() {
  // The error code overload makes a host name an ordinary outcome: whatever does not parse as a
  // literal address goes to the resolver.
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(_args->host, ec);
  if (ec) {
    resolve();
    return;
  }
  print("resolve");
  _endpoint = endpoint(addr, _args->port);
  // Without a password the user is asked before any connection exists, so got_passwd later finds
  // no held connection and calls connect.
  if (!_args->password.empty())
    connect();
  else
    get_passwd({});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::resolve() {
  if (!_resolver) _resolver.emplace(this->io_context());
  // The service "0" leaves port 0 in the results; range_connect takes only their addresses and
  // adds the port from the arguments.
  _resolver->async_resolve(_args->host, "0", resolver::flags(),
                           [s = self()](const boost::system::error_code& ec, resolver::results_type res) {
                             if (ec) {
                               s->post_critical_error(str_glue("Unable to look up `", s->_args->host, "'.").str(),
                                                      ec.message(), {});
                               return;
                             }
                             TULK_INVARIANT(!res.empty());
                             s->_addrs = std::move(res);
                             if (!s->_args->password.empty())
                               s->connect();
                             else
                               s->get_passwd({});
                           });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::get_passwd(std::string&& err) {
  print("ask_passwd");
  post_ask_password(target_name(), std::move(err));
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::connect() {
  client_end conn(io_ex(), this->ssl_context(), _args->host);
  // Port 0 means no endpoint has been settled yet, so the resolved addresses are walked from the
  // first. Once one of them answers, _endpoint holds it and a later connect goes directly there.
  if (_endpoint.port() == 0) {
    range_connect(0, std::move(conn));
    return;
  }
  print("connect");
  // The raw pointer is taken before conn moves into the handler, which then keeps the connection
  // alive while the operation it started is pending.
  auto* c = conn.get();
  c->do_connect_cli(_endpoint, cb_wrapper_PRIV::make<connection::impl::ConnOp>(
                                   [s = self(), conn = std::move(conn)](const auto& ec) mutable {
                                     if (!ec) {
                                       s->handshake(std::move(conn));
                                       return;
                                     }
                                     s->post_ask_retry(str_glue("Unable to connect to [",
                                                                session_PRIV::endpoint_text(s->_endpoint), "].")
                                                           .str(),
                                                       ec.message(), {});
                                   }));
}

// Tries the address at index entry and, on failure, calls itself for the next one with the same
// connection object. The entry must be below _addrs.size(), since the iterator is advanced and
// dereferenced unchecked.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::range_connect(std::size_t entry, client_end&& conn) {
  auto it = _addrs.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(entry));
  const endpoint ep(it->endpoint().address(), _args->port);
  print("range_connect: ", session_PRIV::endpoint_text(ep));
  auto* c = conn.get();
  c->do_connect_cli(ep, cb_wrapper_PRIV::make<connection::impl::ConnOp>(
                            [s = self(), conn = std::move(conn), ep, entry](const auto& ec) mutable {
                              if (!ec) {
                                s->_endpoint = ep;
                                s->handshake(std::move(conn));
                                return;
                              }
                              // A single failed address is only reported as a message; the user is
                              // asked to retry once the list is exhausted.
                              s->post_message(str_glue("Unable to connect to [", session_PRIV::endpoint_text(ep),
                                                       "]: ", ec.message())
                                                  .str());
                              // With three addresses, entries 0 and 1 move on to the next, and
                              // entry 2 stops because 2 + 1 >= 3. _endpoint is left unset by these
                              // failures, so a retry starts again from entry 0.
                              if (entry + 1 >= s->_addrs.size()) {
                                s->post_ask_retry(str_glue("Unable to connect to `", s->_args->host, ":",
                                                           s->_args->port, "'.")
                                                      .str(),
                                                  "Tried each resolved address.", {});
                                return;
                              }
                              s->range_connect(entry + 1, std::move(conn));
                            }));
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::handshake(client_end&& conn) {
  _api.handshake(conn).async_wait(
      io_ex(), [s = self(), conn](likely<vivev_api::handshake_result>&& r) mutable {
        if (r.has_value()) {
          s->_banner = std::move(r.value().banner);
          s->login(std::move(conn));
          return;
        }
        auto f = failure_of(r);
        // Only a network failure offers a retry; a failure of another kind is reported as
        // critical, as in the login step below.
        if (f.network)
          s->post_ask_retry("Unable to handshake.", std::move(f.text), {});
        else
          s->post_critical_error("Unable to handshake.", std::move(f.text), {});
      });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::login(client_end&& conn) {
  _api.login(conn, _args->user, _args->password)
      .async_wait(io_ex(), [s = self(), conn](likely<vivev_api::login_result>&& r) mutable {
        if (!r.has_value()) {
          auto f = failure_of(r);
          if (f.network)
            s->post_ask_retry("Login error: network failure.", std::move(f.text), {});
          else
            s->post_critical_error("Login error.", std::move(f.text), {});
          return;
        }
        auto& v = r.value();
        // Tier 10 has to be tested before the range check, or a locked user would fall through to
        // another password prompt.
        if (v.tier == 10) {
          s->post_critical_error("Login error.", "User locked.", {});
          return;
        }
        // The unsigned cast folds two bounds into one test: tiers 0 to 9 are accepted, while -1
        // becomes 4294967295 and is not.
        if (static_cast<std::uint32_t>(v.tier) < 10) {
          s->_tier = v.tier;
          s->_gecos = std::move(v.gecos);
          s->select(std::move(conn));
          return;
        }
        // The remaining tiers ask for a password again. The connection is kept so that got_passwd
        // can repeat the login without a new connect and handshake, and gecos serves here as the
        // error text of the prompt.
        s->_conn_pw = std::move(conn);
        s->get_passwd(std::move(v.gecos));
      });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::got_passwd(std::string&& password) {
  TULK_INVARIANT(this->on_ui_thread());
  // An empty password cancels the login: the stage goes back to Initial and a connection held for
  // another attempt is dropped.
  if (password.empty()) {
    change_stage(SessionStage::Initial);
    _conn_pw.reset();
    _state_man.apply_changes();
    return;
  }
  boost::asio::post(io_ex(), [s = self(), pw = std::move(password)]() mutable {
    // The password is stored on the io thread, ahead of the login step that reads it there.
    s->_args->password = std::move(pw);
    if (s->_conn_pw) {
      client_end c = std::move(s->_conn_pw);
      s->login(std::move(c));
    } else {
      s->connect();
    }
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::retry_connect() {
  // Retrying enters at connect, so the host is not looked up again and the password already given
  // is reused.
  boost::asio::post(io_ex(), [s = self()] { s->connect(); });
}

}  // namespace tulk::fix
