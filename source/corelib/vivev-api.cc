#include "corelib/vivev-api.hh"

#include "corelib/invariant.hh"
#include "corelib/print.hh"

#include <boost/asio/error.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace tulk {

namespace {

namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using connection::impl;
using connection::msg_hdr;
using connection::msg_hdr_in;
using steady = std::chrono::steady_clock;

// ----- reading replies

[[noreturn]] void invalid(const msg_hdr_in& h) { report("invalid reply: ", h.text()); }

// A leading decimal number, optionally negated by '-', consumed from s.
// The digits must fit the field's width; a negated value wraps like the
// field's type.
template <class T>
bool take_number(std::string_view& s, T& out) {
  using U = std::make_unsigned_t<T>;
  std::size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  U mag = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto d = static_cast<unsigned>(s[i] - '0');
    if (mag > (std::numeric_limits<U>::max() - d) / 10) return false;
    mag = static_cast<U>(mag * 10 + d);
  }
  out = static_cast<T>(neg ? static_cast<U>(U(0) - mag) : mag);
  s.remove_prefix(i);
  return true;
}

// ':' with at least one character after it.
bool take_sep(std::string_view& s) {
  if (s.size() < 2 || s[0] != ':') return false;
  s.remove_prefix(1);
  return true;
}

// "ERR" with a text, for every reader but the handshake's and the
// fragment's.
void check_failure(const msg_hdr_in& h) {
  if (h.tag_is("ERR") && !h.args().empty()) report("server failure: ", h.args());
}

}  // namespace

namespace vivev_api_PRIV {

vivev_api::handshake_result read_handshake(const msg_hdr_in& h) {
  std::string_view a = h.args();
  std::uint32_t version = 0;
  if (!take_number(a, version)) invalid(h);
  std::string banner;
  if (!a.empty()) {
    if (a[0] != ':') invalid(h);
    banner = a.substr(1);
  }
  if (version != 0) report("wrong protocol version: ", version);
  return {version, std::move(banner)};
}

vivev_api::login_result read_login(const msg_hdr_in& h) {
  std::string_view a = h.args();
  if (h.tag_is("NO") && !a.empty()) return {99, std::string(a)};
  if (h.tag_is("OK") && !a.empty()) {
    std::int32_t tier = 0;
    if (!take_number(a, tier)) invalid(h);
    if (a.empty()) return {tier, {}};
    if (a[0] != ':') invalid(h);
    return {tier, std::string(a.substr(1))};
  }
  check_failure(h);
  invalid(h);
}

vivev_api::select_result read_select(const msg_hdr_in& h) {
  std::string_view a = h.args();
  if (h.tag_is("NO") && !a.empty()) throw std::runtime_error(std::string(a));
  if (h.tag_is("OK")) {
    vivev_api::select_result r;
    if (!take_number(a, r.tier) || !take_sep(a) || !take_number(a, r.stage) || !take_sep(a) ||
        !take_number(a, r.commit_count) || !take_sep(a))
      invalid(h);
    // The secret (possibly empty) up to the next ':', the description after.
    const std::size_t colon = a.find(':');
    if (colon == std::string_view::npos) invalid(h);
    r.secret = a.substr(0, colon);
    r.desc = a.substr(colon + 1);
    return r;
  }
  check_failure(h);
  invalid(h);
}

vivev_api::commit_result read_commit(const msg_hdr_in& h) {
  std::string_view a = h.args();
  std::uint64_t n = 0;
  const bool one_number = [&] {
    std::string_view b = a;
    return take_number(b, n) && b.empty();
  }();
  if (h.tag_is("NO") && !a.empty()) {
    if (one_number) return {0, 0, n};
    // A refusal with a reason rather than a commit count.
    throw std::runtime_error(std::string(a));
  }
  if (h.tag_is("RETRY") && one_number) return {0, 1, n};
  if (h.tag_is("OK")) {
    vivev_api::commit_result r;
    if (!take_number(a, r.nid0) || !take_sep(a) || !take_number(a, r.id) || !take_sep(a) ||
        !take_number(a, r.upto) || !a.empty())
      invalid(h);
    return r;
  }
  check_failure(h);
  invalid(h);
}

int read_fragment(const msg_hdr_in& h) {
  if (h.tag_is("OK") && h.args().empty()) return 0;
  if (h.tag_is("RETRY") && h.args().empty()) return 1;
  if (h.tag_is("ERR") && !h.args().empty()) return -1;
  invalid(h);
}

}  // namespace vivev_api_PRIV

namespace {

using namespace vivev_api_PRIV;

// Stores what read gives, or the exception it raises, once the handler
// that caught it is left.
template <class R, class Read>
void settle(promise<R>& p, Read&& read) {
  std::optional<R> val;
  std::exception_ptr err;
  try {
    val.emplace(read());
  } catch (...) {
    err = std::current_exception();
  }
  if (val)
    std::move(p).set(std::move(*val));
  else
    std::move(p).set_error(std::move(err));
}

template <class R>
future<R> failed(const char* what) {
  promise<R> p;
  future<R> f = p.get_future();
  std::move(p).set_error(std::make_exception_ptr(std::runtime_error(what)));
  return f;
}

bool has_control_byte(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20) return true;
  return false;
}

mem_file empty_file() { return mem_file(mutable_mem_file(true)); }

void print_rtt(const char* what, steady::time_point start) {
  print(what, std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - start).count(), "us");
}

// ----- bodies

// Reads and drops the rest of a body no reader wants, so that the
// connection can carry the next exchange.
void drain_body(client_end&& c, std::unique_ptr<std::array<char, 4096>>&& buf) {
  char* data = buf->data();
  impl* ci = c.get();
  ci->do_read_str(cbw::make<impl::ReadStrOp>(
      [c = std::move(c), buf = std::move(buf)](const error_code& ec, std::size_t) mutable {
        if (!ec) drain_body(std::move(c), std::move(buf));
      },
      data, buf->size()));
}
void drain_body(const client_end& c) { drain_body(client_end(c), std::make_unique<std::array<char, 4096>>()); }

// Reads the body of the reply being received into f and fulfils p with it.
void receive_file_func(promise<mem_file>&& p, client_end&& c, mutable_mem_file&& f) {
  const std::span<char> tail = f.map_tail();
  impl* ci = c.get();
  ci->do_read_str(cbw::make<impl::ReadStrOp>(
      [p = std::move(p), c = std::move(c), f = std::move(f)](const error_code& ec, std::size_t n) mutable {
        if (!ec) {
          f.add_tail(n);
          return receive_file_func(std::move(p), std::move(c), std::move(f));
        }
        if (ec == boost::asio::error::eof) {
          f.add_tail(n);
          return std::move(p).set(mem_file(std::move(f)));
        }
        std::move(p).set_error(error_mix(ec));
      },
      tail.data(), tail.size()));
}

// Sends f from off to its end as the chunks of the body of the request just
// sent, page by page, ending with an empty last chunk.
void async_write_mem_file_impl(client_end& c, mem_file&& f, unsigned long off) {
  const std::span<const char> piece = f.map(off);
  print("send map: ", piece.size());
  if (piece.empty()) {
    c->do_write_str(cbw::make<impl::SendChkOp>([ref = client_end(c)](const error_code&, std::size_t) {}, nullptr,
                                               std::size_t(0), true));
    return;
  }
  c->do_write_str(cbw::make<impl::SendChkOp>(
      [ref = client_end(c), f = std::move(f), off](const error_code& ec, std::size_t n) mutable {
        if (!ec) async_write_mem_file_impl(ref, std::move(f), off + n);
      },
      piece.data(), piece.size(), false));
}

// The debug lines async_write_mem_file_impl gives a body of one piece, for
// one that went out with its header.
void log_pieces_of_whole(std::uint64_t length) {
  if (length != 0) print("send map: ", length);
  print("send map: ", 0);
}

// The reply of a header-only request: read(h) gives the record.
template <class R, class Read>
class header_reply {
 public:
  header_reply(promise<R>&& p, const client_end& c, Read read, const char* rtt = nullptr,
               steady::time_point start = {})
      : _p(std::move(p)), _c(c), _read(std::move(read)), _rtt(rtt), _start(start) {}

  void operator()(const error_code& ec, const msg_hdr_in& h) {
    if (ec) return std::move(_p).set_error(error_mix(ec));
    if (_rtt) print_rtt(_rtt, _start);
    if (_c.typ() == 1) drain_body(_c);
    settle(_p, [&] { return _read(h); });
  }

 private:
  promise<R> _p;
  client_end _c;
  Read _read;
  const char* _rtt;
  steady::time_point _start;
};

// The reply of a request answered with a body: "OK" and the body, read
// into a memory file. none_yet: "NO Not found." means an empty body.
template <class R>
class body_reply {
 public:
  body_reply(promise<R>&& p, const client_end& c, bool none_yet) : _p(std::move(p)), _c(c), _none_yet(none_yet) {}

  void operator()(const error_code& ec, const msg_hdr_in& h) {
    if (ec) return std::move(_p).set_error(error_mix(ec));
    const bool body = _c.typ() == 1;
    const std::string_view args = h.args();
    if (h.tag_is("OK") && args.empty() && body) return download();
    if (body) drain_body(_c);
    settle(_p, [&]() -> R {
      if (h.tag_is("NO") && !args.empty()) {
        if (_none_yet && args == "Not found.") return R{empty_file()};
        throw std::runtime_error(std::string(args));
      }
      check_failure(h);
      invalid(h);
    });
  }

 private:
  void download() {
    promise<mem_file> fp;
    future<mem_file> ff = fp.get_future();
    receive_file_func(std::move(fp), client_end(_c), mutable_mem_file(true));
    std::move(ff).async_wait(_c->stream()->get_executor(), [p = std::move(_p)](likely<mem_file>&& r) mutable {
      if (r.has_value())
        std::move(p).set(R{std::move(r).get()});
      else
        std::move(p).set_error(std::move(r).error_part());
    });
  }

  promise<R> _p;
  client_end _c;
  bool _none_yet;
};

// Sends the request line h (with body as a streamed body of type 1 when
// given) and, once it is written, the body and the reply receiver that
// make_reply(promise, connection) builds.
template <class R, class MakeReply>
future<R> issue(client_end& c, msg_hdr&& h, std::optional<mem_file> body, MakeReply make_reply) {
  promise<R> p;
  future<R> f = p.get_future();
  const bool has_body = body.has_value();
  const unsigned long long len = has_body ? body->length() : 0;
  // A body in one piece that fits beside the header (a commit, a short
  // history) goes out with it: one write and one wake-up of the server
  // instead of three. Its bytes stay alive in the callable.
  const std::span<const char> piece = has_body ? body->map(0) : std::span<const char>();
  const bool whole = has_body && piece.size() == len && impl::SendHdrOp::whole_fits(h.hdr, piece.size());
  auto sent = [ref = client_end(c), p = std::move(p), body = std::move(body), whole,
               make_reply = std::move(make_reply)](const error_code& ec) mutable {
    if (ec) return std::move(p).set_error(error_mix(ec));
    if (body && whole) log_pieces_of_whole(body->length());
    if (body && !whole) async_write_mem_file_impl(ref, std::move(*body), 0);
    ref->do_recv_reply(cbw::make<impl::RecvHdrOp>(make_reply(std::move(p), ref)));
  };
  if (!has_body) {
    c->do_send_req(cbw::make<impl::SendHdrOp>(std::move(sent), std::move(h.hdr), nullptr));
    return f;
  }
  auto op = cbw::make<impl::SendHdrOp>(std::move(sent), std::move(h.hdr), static_cast<unsigned short>(1), len);
  if (whole) {
    [[maybe_unused]] const bool opened = op->open_whole(std::string_view(piece.data(), piece.size()));
    TULK_INVARIANT(opened);
  }
  c->do_send_req(std::move(op));
  return f;
}

template <class R, class Read>
future<R> header_request(client_end& c, msg_hdr&& h, Read read) {
  return issue<R>(c, std::move(h), std::nullopt, [read](promise<R>&& p, const client_end& ref) {
    return header_reply<R, Read>(std::move(p), ref, read);
  });
}

template <class R>
future<R> body_request(client_end& c, msg_hdr&& h, std::optional<mem_file> body = std::nullopt,
                       bool none_yet = false) {
  return issue<R>(c, std::move(h), std::move(body), [none_yet](promise<R>&& p, const client_end& ref) {
    return body_reply<R>(std::move(p), ref, none_yet);
  });
}

}  // namespace

future<vivev_api::handshake_result> vivev_api::handshake(client_end& c) {
  promise<handshake_result> p;
  future<handshake_result> f = p.get_future();
  c->do_handshake_cli(cbw::make<impl::CliHsOp>([p = std::move(p)](const error_code& ec, const msg_hdr_in& h) mutable {
    if (ec) return std::move(p).set_error(error_mix(ec));
    settle(p, [&] { return read_handshake(h); });
  }));
  return f;
}

future<vivev_api::login_result> vivev_api::login(client_end& c, const std::string& user,
                                                 const std::string& password) {
  // A control byte would end the header line early; ':' separates the user
  // name from the password.
  if (has_control_byte(user) || user.find(':') != std::string::npos)
    return failed<login_result>("invalid user name: control characters and ':' are not allowed");
  if (has_control_byte(password)) return failed<login_result>("invalid password: control characters are not allowed");
  return header_request<login_result>(c, msg_hdr("LOGIN", user, password), &read_login);
}

future<vivev_api::select_result> vivev_api::select(client_end& c, const std::string& repo) {
  if (has_control_byte(repo))
    return failed<select_result>("invalid repository name: control characters are not allowed");
  return header_request<select_result>(c, msg_hdr("SELECT", repo), &read_select);
}

future<vivev_api::get_catalog_result> vivev_api::get_catalog(client_end& c) {
  return body_request<get_catalog_result>(c, msg_hdr("GET.CATALOG"));
}

future<vivev_api::get_state_result> vivev_api::get_state(client_end& c) {
  return body_request<get_state_result>(c, msg_hdr("GET.STATE"), std::nullopt, true);
}

future<vivev_api::get_commit_result> vivev_api::get_commit(client_end& c, unsigned long long id) {
  return body_request<get_commit_result>(c, msg_hdr("GET.COMMIT", id));
}

future<vivev_api::get_commits_result> vivev_api::get_commits(client_end& c, mem_file&& history,
                                                             unsigned long long upto) {
  return body_request<get_commits_result>(c, msg_hdr("GET.COMMITS", upto), std::move(history));
}

future<vivev_api::get_model_result> vivev_api::get_model(client_end& c) {
  return body_request<get_model_result>(c, msg_hdr("GET.MODEL"), std::nullopt, true);
}

future<vivev_api::commit_result> vivev_api::commit(client_end& c, delta_type type, mem_file&& delta,
                                                   unsigned long long base, unsigned long long tip) {
  const steady::time_point start = steady::now();
  return issue<commit_result>(c, msg_hdr("COMMIT", static_cast<unsigned>(type), base, tip), std::move(delta),
                              [start](promise<commit_result>&& p, const client_end& ref) {
                                return header_reply<commit_result, decltype(&read_commit)>(
                                    std::move(p), ref, &read_commit, "commit rtt: ", start);
                              });
}

future<int> vivev_api::upload_fragment(client_end& c, mem_file&& data, unsigned long long a, unsigned long long b) {
  const steady::time_point start = steady::now();
  return issue<int>(c, msg_hdr("FRAGMENT", a, b), std::move(data), [start](promise<int>&& p, const client_end& ref) {
    return header_reply<int, decltype(&read_fragment)>(std::move(p), ref, &read_fragment, "fragment rtt: ", start);
  });
}

}  // namespace tulk
