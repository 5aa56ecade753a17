// The session's way to the server: look-up, TCP connection, handshake.
#include <sstream>

#include "corelib/failure-text.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "guilib/application.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {
namespace {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;  // an IPv6 address in brackets
  return os.str();
}

}  // namespace

client_end Window::PRIV::new_connection() {
  Application& app = *Application::instance();
  // The name typed is the one the certificate must carry (and the SNI).
  return client_end(app.get_io_context().get_executor(), app.get_ssl_context(), _args->host);
}

void Window::PRIV::start() {
  const Args& a = *_args;
  boost::system::error_code ec;
  // A parse failure means the host is a name, not an address, and goes to the look-up.
  const auto literal = boost::asio::ip::make_address(a.host, ec);
  if (ec) {
    resolve();
    return;
  }
  _addr = tcp::endpoint(literal, a.port);
  print("resolve");
  // Without a password the user is asked before any connection is made; got_passwd then calls
  // connect.
  if (!a.password.empty())
    connect();
  else
    get_passwd({});
}

void Window::PRIV::resolve() {
  if (!_resolver) _resolver.emplace(Application::instance()->get_io_context());
  // The service is "0" because range_connect takes just the address from an entry and adds
  // _args->port.
  _resolver->async_resolve(_args->host, "0",
                           [self = shared_from_this()](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                             if (ec) {
                               self->critical_err("Unable to look up `" + self->_args->host + "'.", ec.message(), {});
                               return;
                             }
                             // range_connect reads the first entry without a check, so the list
                             // must not be empty.
                             TULK_INVARIANT(!r.empty());
                             self->_addrs = std::move(r);
                             if (!self->_args->password.empty())
                               self->connect();
                             else
                               self->get_passwd({});
                           });
}

void Window::PRIV::connect() {
  client_end conn = new_connection();
  // Port 0 means start() found no literal address, so the looked-up list is tried. For a name, the
  // first endpoint that connects is stored in _addr, and a later connect() goes straight to it.
  if (_addr.port() == 0) {
    range_connect(_addrs.begin(), std::move(conn));
    return;
  }
  print("connect");
  conn->do_connect_cli(_addr, cb_wrapper_PRIV::make<connection::impl::ConnOp>(
                                  [self = shared_from_this(), conn](const boost::system::error_code& ec) mutable {
                                    if (ec) {
                                      self->ask_retry("Unable to connect to [" + endpoint_text(self->_addr) + "].",
                                                      ec.message(), {});
                                      return;
                                    }
                                    self->handshake(std::move(conn));
                                  }));
}

// Tries one endpoint per call and continues from the handler, passing the same connection on. With
// two addresses, a failure of the first shows a message and starts the second; if that fails too,
// ask_retry ends the chain.
void Window::PRIV::range_connect(tcp::resolver::results_type::const_iterator entry, client_end&& conn) {
  const tcp::endpoint ep(entry->endpoint().address(), _args->port);
  print("range_connect: ", endpoint_text(ep));
  // conn is moved into the handler within the call below, so the call goes through a pointer taken
  // before.
  connection::impl* c = conn.get();
  c->do_connect_cli(
      ep, cb_wrapper_PRIV::make<connection::impl::ConnOp>([self = shared_from_this(), conn = std::move(conn), entry,
                                                            ep](const boost::system::error_code& ec) mutable {
        if (!ec) {
          self->_addr = ep;
          self->handshake(std::move(conn));
          return;
        }
        self->show_message("Unable to connect to [" + endpoint_text(ep) + "]: " + ec.message());
        if (++entry != self->_addrs.end()) {
          self->range_connect(entry, std::move(conn));
          return;
        }
        const Args& a = *self->_args;
        self->ask_retry("Unable to connect to `" + a.host + ":" + std::to_string(a.port) + "'.",
                        "Tried each resolved address.", {});
      }));
}

void Window::PRIV::handshake(client_end&& conn) {
  print("handshake: ");
  // The request is issued before conn moves into the handler, which hands it on to login.
  auto reply = _api.handshake(conn);
  std::move(reply).async_wait(
      Application::instance()->get_io_context().get_executor(),
      [self = shared_from_this(), conn = std::move(conn)](likely<vivev_api::handshake_result>&& r) mutable {
        if (r.has_value()) {
          self->_banner = std::move(r.get().banner);
          self->login(std::move(conn));
        } else if (r.has_exception()) {
          // An exception ends in critical_err, while a plain error code goes to ask_retry; login
          // makes the same split.
          self->critical_err("Unable to handshake.", failure_text(r), {});
        } else {
          self->ask_retry("Unable to handshake.", r.error().message(), {});
        }
      });
}

void Window::PRIV::login(client_end&& conn) {
  print("login: ");
  auto reply = _api.login(conn, _args->user, _args->password);
  std::move(reply).async_wait(Application::instance()->get_io_context().get_executor(),
                  [self = shared_from_this(), conn = std::move(conn)](likely<vivev_api::login_result>&& r) mutable {
                    if (r.has_value())
                      self->after_login(std::move(conn), std::move(r.get()));
                    else if (r.has_exception())
                      self->critical_err("Login error.", failure_text(r), {});
                    else
                      self->ask_retry("Login error: network failure.", r.error().message(), {});
                  });
}

// Sorts the server's answer by tier: 10 is a locked user, 0 to 9 a completed login, and any other
// value leads back to get_passwd, with gecos as its argument.
void Window::PRIV::after_login(client_end&& conn, vivev_api::login_result&& r) {
  if (r.tier == 10) {
    critical_err("Login error.", "User locked.", {});
    return;
  }
  if (r.tier >= 0 && r.tier <= 9) {
    _tier = r.tier;
    _gecos = std::move(r.gecos);
    _conn = std::move(conn);
    print("logged in: tier ", _tier);
    // Stored with release order after the fields above, so a thread that loads true with acquire
    // also sees _tier, _gecos and _conn.
    _logged_in.store(true, std::memory_order_release);
    select(client_end(_conn));
    return;
  }
  // The connection is kept so that got_passwd can repeat the login on it without a new handshake.
  _conn_pw = std::move(conn);
  get_passwd(r.gecos);
}

void Window::PRIV::got_passwd(std::string&& password) {
  // An empty entry leaves _args->password alone and asks again.
  if (password.empty()) {
    get_passwd("Empty.");
    return;
  }
  _args->password = std::move(password);
  if (_conn_pw) {
    client_end c = std::move(_conn_pw);
    // Reset explicitly, so the next got_passwd does not take a moved-from handle for a waiting
    // connection.
    _conn_pw = client_end();
    login(std::move(c));
    return;
  }
  connect();
}

}  // namespace tulk::proofread
