// network_helper: the HTTPS client of a conversion run.
//
//   network_helper net(loop, host, port);
//   auto s = std::make_shared<network_helper::session>(std::move(body),
//       [](std::string answer, const network_helper::response_header& h) { ... });
//   s->put_req.method(http::verb::put);
//   s->put_req.target(api_target(prefix, {"data", repo, path}));
//   s->put_req.set(http::field::authorization, basic_auth(repo, password));
//   net.do_session(s, loop.get_executor());
//
// One session is one exchange: a PUT of an in-memory file (answer as a
// string) or a GET whose answer collects into a paged in-memory file. At most
// 3 TLS connections are open at once; connections the server keeps alive are
// parked and reused (the most recent first); further sessions wait in order.
// A reused connection that fails on write or before the first answer byte
// (the server closed it while idle) is replaced once by a fresh connection
// and the request resent. Any other network failure is fatal: the stage word,
// ": " and the error text go to standard error and the process exits with
// status 255. Connecting may take 30 s, an answer may stall for 300 s.
//
// TLS: the core's client context (system trust store, SSL_CERT_FILE), TLS
// 1.2 minimum, SNI and a host-name check; an IP literal is checked against
// the certificate's IP addresses and sends no SNI.
//
// Threads: everything runs on the thread of the main loop. Callbacks see
// every complete answer whatever its status; they never see errors. Request
// targets and headers are never printed here (they may hold secrets).
#pragma once

#include "corelib/mem-file.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulk::convert {

// HTTP body over in-memory files: `file` is sent, `mfile` receives.
struct mem_file_body {
  struct value_type {
    tulk::mem_file file;
    std::optional<tulk::mutable_mem_file> mfile;
  };
  static std::uint64_t size(const value_type& v) { return v.file ? v.file.length() : (v.mfile ? v.mfile->length() : 0); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : _v(v) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

   private:
    const value_type& _v;
    std::uint64_t _off = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v) : _v(v) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec);
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
        n += append(*it);
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    std::size_t append(boost::asio::const_buffer b);
    value_type& _v;
  };
};

// The API target: prefix ("" means "/api/") then the segments, each
// percent-encoded and joined by '/'. With last_is_path the last segment is a
// relative path whose '/' stay separators.
std::string api_target(std::string_view prefix, std::initializer_list<std::string_view> segments,
                       bool last_is_path = false);
// "Basic " and base64 of user ":" password.
std::string basic_auth(std::string_view user, std::string_view password);
// An answer body fit for a message: at most 200 bytes, control characters
// as blanks.
std::string quote_body(std::string_view body);

class network_helper {
 public:
  using tls_stream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
  using response_header = boost::beast::http::response_header<>;
  class session;

  network_helper(boost::asio::io_context& loop, std::string host, std::string port);
  ~network_helper();
  network_helper(const network_helper&) = delete;
  network_helper& operator=(const network_helper&) = delete;

  void do_session(const std::shared_ptr<session>& s, const boost::asio::any_io_executor& ex);
  // Writes "<stage>: <error text>", runs before_fail, exits with status 255.
  [[noreturn]] static void fail(const boost::system::error_code& ec, std::string_view stage);
  // Set by the run to save what a resumed run needs (the downsample cache).
  static inline std::function<void()> before_fail;

  std::uint32_t bound() const { return *_bound; }

 private:
  friend class session;
  void do_session_conn(const std::shared_ptr<session>& s, const boost::asio::any_io_executor& ex);
  void do_connect(const std::shared_ptr<session>& s);
  void do_handshake(const std::shared_ptr<session>& s);
  void do_send(const std::shared_ptr<session>& s);
  void do_read(const std::shared_ptr<session>& s);
  void on_answer(const std::shared_ptr<session>& s);
  // A reused connection died before answering: once, a fresh one.
  bool retry_fresh(const std::shared_ptr<session>& s);
  void hand_on(std::unique_ptr<tls_stream> stream, bool keep_alive);

  std::string _host;
  std::string _port;
  boost::asio::ip::tcp::resolver _resolver;
  boost::asio::ssl::context _tls;
  std::vector<boost::asio::ip::tcp::endpoint> _endpoints;
  std::vector<std::unique_ptr<tls_stream>> _idle;
  // Shared with the sessions: one dropped after the client (with the loop's
  // queued handlers) must not touch it.
  std::shared_ptr<std::uint32_t> _bound = std::make_shared<std::uint32_t>(0);
  std::deque<std::shared_ptr<session>> _waiting;
};

class network_helper::session : public std::enable_shared_from_this<session> {
 public:
  using put_callback = std::function<void(std::string, const response_header&)>;
  using get_callback = std::function<void(tulk::mem_file, const response_header&)>;

  session(tulk::mem_file upload, put_callback cb);
  explicit session(get_callback cb);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  boost::beast::http::request<mem_file_body> put_req;
  boost::beast::http::request<boost::beast::http::empty_body> get_req;

 private:
  friend class network_helper;
  network_helper* _par = nullptr;
  std::shared_ptr<std::uint32_t> _bound;
  bool _put;
  tulk::mem_file _upload;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> _put_res;
  put_callback _put_cb;
  std::optional<boost::beast::http::response_parser<mem_file_body>> _get_res;
  get_callback _get_cb;
  std::unique_ptr<tls_stream> _stream;
  boost::beast::flat_buffer _buf;
  bool _reused = false;   // the stream served an earlier exchange
  bool _retried = false;  // already resent once on a fresh connection
};

}  // namespace tulk::convert
