/*
 * Runs a small HTTPS server on six threads that share one io_context and one state. The accept
 * loop gives each socket to a peer_conn, which cycles through reading a request, recording it,
 * asking the script and writing the answer. Pending handlers own the connection through shared
 * pointers, so it closes once no handler or parked entry holds it. The mutex guards the counters,
 * the recorded requests and the parked list, and their readers copy or count under it.
 */
#include "testutil/https-peer.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace tulk_test {

std::vector<std::string> http_seen::all(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields)
    if (k == name) out.push_back(v);
  return out;
}

std::string http_seen::field(const std::string& name) const {
  auto v = all(name);
  // An absent field and an empty one both give an empty string.
  return v.empty() ? std::string() : v.front();
}

struct https_peer::state {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  script_fn script;
  mutable std::mutex mtx;
  mutable std::condition_variable cv;
  std::vector<http_seen> seen;
  int conns = 0, failed = 0;
  // Keeps connections open without an answer; void hides the type, which is defined only later.
  std::vector<std::shared_ptr<void>> parked;
  std::vector<std::thread> threads;

  void accept();
};

namespace {

struct peer_conn : std::enable_shared_from_this<peer_conn> {
  peer_conn(https_peer::state& s, asio::ip::tcp::socket sock) : st(s), stream(std::move(sock), s.ctx) {}
  // A plain reference: the peer's destructor joins the threads before the state goes.
  https_peer::state& st;
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;

  void start() {
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        std::lock_guard lk(self->st.mtx);
        ++self->st.failed;
        return;
      }
      self->read();
    });
  }
  void read() {
    // Only the request is reset; buf may already hold the start of the next one.
    req = {};
    http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }
  void answer() {
    http_seen s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    for (auto& f : req) s.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // Recorded before the script runs, so wait_requests can see a request whose script still
      // blocks.
      std::lock_guard lk(st.mtx);
      st.seen.push_back(s);
    }
    st.cv.notify_all();
    // Called without the lock, so the script may block or read the peer's counters; several
    // threads can be in it at once.
    http_answer a = st.script(s);
    if (a.park) {
      std::lock_guard lk(st.mtx);
      st.parked.push_back(shared_from_this());
      return;
    }
    res = {};
    res.version(req.version());
    res.result(static_cast<unsigned>(a.status));
    res.set(http::field::server, "tulk-test-peer");
    // insert adds rather than replaces, so a script can repeat a field.
    for (auto& [k, v] : a.fields) res.insert(k, v);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    // Needs the body in place, as it derives Content-Length from it.
    res.prepare_payload();
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec && self->res.keep_alive()) self->read();
    });
  }
};

}  // namespace

void https_peer::state::accept() {
  acceptor.async_accept([this](beast::error_code ec, asio::ip::tcp::socket sock) {
    // An error ends the accept loop for good.
    if (ec) return;
    {
      std::lock_guard lk(mtx);
      ++conns;
    }
    std::make_shared<peer_conn>(*this, std::move(sock))->start();
    accept();
  });
}

https_peer::https_peer(const cert_files& cert, script_fn script) : _s(std::make_shared<state>()) {
  _s->script = std::move(script);
  _s->ctx.use_certificate_chain_file(cert.chain);
  _s->ctx.use_private_key_file(cert.key, asio::ssl::context::pem);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  _s->acceptor.open(ep.protocol());
  _s->acceptor.set_option(asio::socket_base::reuse_address(true));
  _s->acceptor.bind(ep);
  _s->acceptor.listen();
  // Queued before the threads start, since run() returns at once when there is no work.
  _s->accept();
  for (int i = 0; i < 6; ++i) _s->threads.emplace_back([s = _s.get()] { s->io.run(); });
}

https_peer::~https_peer() {
  _s->io.stop();
  // Waits for scripts still running; the parked connections go only afterwards, while io still
  // exists for their sockets.
  for (auto& t : _s->threads) t.join();
  std::lock_guard lk(_s->mtx);
  _s->parked.clear();
}

std::uint16_t https_peer::port() const { return _s->acceptor.local_endpoint().port(); }

std::string https_peer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<http_seen> https_peer::requests() const {
  std::lock_guard lk(_s->mtx);
  return _s->seen;
}

std::size_t https_peer::count(const std::string& target) const {
  std::lock_guard lk(_s->mtx);
  std::size_t n = 0;
  for (auto& r : _s->seen) n += r.target == target;
  return n;
}

int https_peer::connections() const {
  std::lock_guard lk(_s->mtx);
  return _s->conns;
}

int https_peer::failed_handshakes() const {
  std::lock_guard lk(_s->mtx);
  return _s->failed;
}

bool https_peer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(_s->mtx);
  return _s->cv.wait_for(lk, timeout, [&] { return _s->seen.size() >= n; });
}

// Encodes three bytes as four characters: "a:b" gives YTpi, while "a:bc" leaves one byte over and
// gives YTpiYw==.
std::string basic_auth(const std::string& user, const std::string& password) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the other bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tulk_test
