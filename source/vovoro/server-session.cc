// Protocol sessions: the session table, the receive loop and the dispatch
// of each request to its command handler, and the replies without body.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>

#include "corelib/invariant.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/server-priv.hh"

namespace tulk {

namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using connection::impl;
using connection::MAX_HEADER;
using Session = vovoro_server::PRIV::Session;
using connection::msg_hdr_in;

namespace {

constexpr std::uint32_t kCompactEvery = 128;
// After this many refused LOGINs each reply of the connection waits
// kLoginPenalty.
constexpr std::uint32_t kLoginsBeforePenalty = 5;
constexpr std::chrono::seconds kLoginPenalty{1};
// On a graceful stop, how long a logged-in session may stay silent.
constexpr std::chrono::seconds kStopGrace{10};
constexpr std::chrono::milliseconds kSweepEvery{500};

// GET.CATALOG, get.catalog and GET_CATALOG all name GET_CATALOG.
std::string normalised_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void vovoro_server::PRIV::add_session(const std::shared_ptr<Session>& s) {
  if (!s->loop) s->loop = &main_loop;
  Loop& l = *s->loop;
  s->idle_since = std::chrono::steady_clock::now();
  l.sessions.push_back(s);
  if (l.stopping && !l.stop_sweep) sweep_stopping(l);
}

void vovoro_server::PRIV::close_idle_sessions() {
  stop_sessions(main_loop);
  stop_loops(false);
}

void vovoro_server::PRIV::stop_sessions(Loop& l) {
  if (l.stopping) return;
  l.stopping = true;
  sweep_stopping(l);
}

void vovoro_server::PRIV::sweep_stopping(Loop& l) {
  const auto now = std::chrono::steady_clock::now();
  const error_code closing(ECANCELED, boost::system::generic_category());
  bool open = false;
  for (const auto& weak : l.sessions) {
    const auto s = weak.lock();
    if (!s) continue;
    open = true;
    if (!s->conn) continue;  // its first request is yet to be awaited
    if (s->user.empty()) {
      s->conn->do_close_conn(closing);
    } else if (!s->conn->between_requests()) {
      s->idle_since = now;
    } else if (now - s->idle_since >= kStopGrace) {
      print("stop: closing a session silent for ", kStopGrace.count(), " s");
      s->conn->do_close_conn(closing);
    }
  }
  if (!open) return l.stop_sweep.reset();
  if (!l.stop_sweep) l.stop_sweep.emplace(l.io);
  l.stop_sweep->expires_after(kSweepEvery);
  l.stop_sweep->async_wait([this, &l](const error_code& ec) {
    if (!ec) sweep_stopping(l);
  });
}

void vovoro_server::PRIV::del_session(Loop* loop) {
  Loop& l = loop ? *loop : main_loop;
  if (++l.session_ends < kCompactEvery) return;
  l.session_ends = 0;
  std::size_t w = 0;
  for (std::size_t r = 0; r < l.sessions.size(); ++r) {
    if (l.sessions[r].expired()) continue;
    if (w != r) l.sessions[w] = std::move(l.sessions[r]);  // a self-move would empty it
    ++w;
  }
  l.sessions.resize(w);
}

namespace {

// Takes the project from the sessions of l that hold it under the same
// account since a SELECT before the one numbered `select`.
void supersede_in(vovoro_server::PRIV::Loop& l, std::uint64_t select, const std::string& user,
                  const std::string& project) {
  for (const auto& weak : l.sessions) {
    const auto other = weak.lock();
    if (other && other->selected < select && other->user == user && other->project == project) other->project.clear();
  }
}

}  // namespace

void vovoro_server::PRIV::supersede_session(Session& s) {
  // Numbered, so that of two SELECTs on different loops the later one
  // keeps the project, whichever loop hears of the other first.
  s.selected = ++selects;
  supersede_in(*s.loop, s.selected, s.user, s.project);
  // The other loops see it before any request of theirs that comes after
  // this reply.
  auto visit = [&](Loop& l) {
    if (&l == s.loop) return;
    boost::asio::post(l.io, [&l, select = s.selected, user = s.user, project = s.project] {
      supersede_in(l, select, user, project);
    });
  };
  visit(main_loop);
  for (const auto& t : net_threads) visit(t->loop);
}

void vovoro_server::PRIV::recv_request(Session& s, server_end&& end) {
  TULK_INVARIANT(end);  // msg
  if (!s.conn) s.conn = end;
  impl* c = end.get();
  c->do_recv_req(cbw::make<impl::RecvHdrOp>(
      [this, sp = s.shared_from_this(), end = std::move(end)](const error_code& ec, const msg_hdr_in& h) mutable {
        on_request(*sp, std::move(end), ec, h);
      }));
}

namespace {

// A request whose handling waits (for its body to be dropped, for the
// penalty of refused logins): its line is kept, the connection's copy is
// overwritten by what comes next.
class held_request {
 public:
  held_request(vovoro_server::PRIV& priv, Session& s, server_end&& end, const msg_hdr_in& h)
      : _priv(&priv), _session(s.shared_from_this()), _end(std::move(end)), _line(h.text()), _tag_len(h.tag_len),
        _arg_off(h.arg_off) {}

  // Drops the body (a command that takes none); too large a one is
  // refused and the connection closes after the reply.
  void drop_body() && {
    server_end end(_end);
    discard_input(end, small_body_limit, [r = std::move(*this)](const error_code& ec) mutable {
      if (ec == boost::system::errc::file_too_large)
        return r._priv->handle_message_simple(std::move(r._end), "ERR", ec.message());
      if (!ec) std::move(r).wait_penalty();
    });
  }

  void wait_penalty() && {
    if (_session->refused_logins < kLoginsBeforePenalty) return std::move(*this).run();
    auto timer = std::make_shared<boost::asio::steady_timer>(_session->loop->io, kLoginPenalty);
    timer->async_wait([r = std::move(*this), timer](const error_code&) mutable { std::move(r).run(); });
  }

  void run() && {
    const msg_hdr_in h{_line.data(), static_cast<std::uint32_t>(_line.size()), _tag_len, _arg_off};
    _priv->dispatch(*_session, std::move(_end), h);
  }

 private:
  vovoro_server::PRIV* _priv;
  std::shared_ptr<Session> _session;
  server_end _end;
  std::string _line;
  std::uint32_t _tag_len, _arg_off;
};

}  // namespace

void vovoro_server::PRIV::on_request(Session& s, server_end&& end, const error_code& ec, const msg_hdr_in& h) {
  if (ec) {
    print("recv err: ", ec.message());
    s.conn.reset();
    return del_session(s.loop);
  }
  recv_request(s, server_end(end));
  s.idle_since = std::chrono::steady_clock::now();
  const bool has_body = end.typ() == 1;
  const auto it = cmd_handlers.find(normalised_tag(h.tag()));
  const bool drop = has_body && (it == cmd_handlers.end() || !it->second.takes_body);
  if (drop) return held_request(*this, s, std::move(end), h).drop_body();
  if (s.refused_logins >= kLoginsBeforePenalty) return held_request(*this, s, std::move(end), h).wait_penalty();
  dispatch(s, std::move(end), h);
}

void vovoro_server::PRIV::dispatch(Session& s, server_end&& end, const msg_hdr_in& h) {
  const std::string tag = normalised_tag(h.tag());
  const auto it = cmd_handlers.find(tag);
  // A LOGIN line carries the password: only its tag is shown. A line of
  // no command is shown not at all: a mistyped LOGIN, or a stream that
  // lost its framing, may hold a password anywhere in it.
  if (it == cmd_handlers.end()) {
    print("handle msg: unknown command, ", h.len, " bytes");
    return handle_message_simple(std::move(end), "ERR", "Unknown command.");
  }
  print("handle msg: ", tag == "LOGIN" ? h.tag() : h.text());
  (this->*it->second.fn)(s, h, std::move(end));
}

void vovoro_server::PRIV::handle_message_simple_(server_end&& end, connection::msg_hdr&& h) {
  // No reply may stay unsent: a line over the limit would stall the
  // session, so it gives way to a short one.
  if (h.hdr.length > MAX_HEADER) h = connection::msg_hdr("ERR", "reply too long");
  print("handle msg simple: ", std::string_view(h.hdr.buf.get(), h.hdr.tag_end));
  impl* c = end.get();
  c->do_send_res(cbw::make<impl::SendHdrOp>([end = std::move(end)](const error_code&) {}, std::move(h.hdr), nullptr));
}

}  // namespace tulk
