// Protocol sessions: the session table, the receive loop and the dispatch
// of each request to its command handler, and the replies without body.
#include <cctype>

#include "corelib/invariant.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/server-priv.hh"

namespace tulk {

namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using connection::impl;
using connection::MAX_HEADER;

namespace {

constexpr std::uint32_t kCompactEvery = 128;

// GET.CATALOG, get.catalog and GET_CATALOG all name GET_CATALOG.
std::string normalised_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void vovoro_server::PRIV::add_session(const std::shared_ptr<Session>& s) { sessions.push_back(s); }

void vovoro_server::PRIV::del_session() {
  if (++session_ends < kCompactEvery) return;
  session_ends = 0;
  std::size_t w = 0;
  for (std::size_t r = 0; r < sessions.size(); ++r) {
    if (sessions[r].expired()) continue;
    if (w != r) sessions[w] = std::move(sessions[r]);  // a self-move would empty it
    ++w;
  }
  sessions.resize(w);
}

void vovoro_server::PRIV::supersede_session(Session& s) {
  for (const auto& weak : sessions) {
    const auto other = weak.lock();
    if (other && other.get() != &s && other->user == s.user && other->project == s.project) other->project.clear();
  }
}

void vovoro_server::PRIV::recv_request(Session& s, server_end&& end) {
  TULK_INVARIANT(end);  // msg
  impl* c = end.get();
  c->do_recv_req(cbw::make<impl::RecvHdrOp>(
      [this, sp = s.shared_from_this(), end = std::move(end)](const error_code& ec, const msg_hdr_in& h) mutable {
        on_request(*sp, std::move(end), ec, h);
      }));
}

void vovoro_server::PRIV::on_request(Session& s, server_end&& end, const error_code& ec, const msg_hdr_in& h) {
  if (ec) {
    print("recv err: ", ec.message());
    return del_session();
  }
  recv_request(s, server_end(end));
  const std::string tag = normalised_tag(h.tag());
  // A LOGIN line carries the password: only its tag is shown.
  print("handle msg: ", tag == "LOGIN" ? h.tag() : h.text());
  const bool has_body = end.typ() == 1;
  const auto it = cmd_handlers.find(tag);
  if (it == cmd_handlers.end()) {
    if (has_body) discard_input(end);
    return handle_message_simple(std::move(end), "ERR", "Unknown command.");
  }
  if (has_body && !it->second.takes_body) discard_input(end);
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
