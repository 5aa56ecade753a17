// One plain-HTTP connection: reads one request (header at most 8192
// bytes, body at most 1 MiB, all within the header time), answers it with
// a 301 to "https://<Host>/" without a Connection field, and closes: it
// shuts its sending side and reads until the peer closes too (bounded by
// the same time), so that the peer gets the answer before the close. A
// graceful stop ends that wait at once.
//
// Owned through shared pointers like https_connection. Threads: the event
// loop only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "vovoro/http-response.hh"

namespace tulk::http_PRIV {

struct http_limits;

class plain_http_connection : public std::enable_shared_from_this<plain_http_connection> {
 public:
  using tcp = boost::asio::ip::tcp;

  plain_http_connection(tcp::socket&& socket, boost::beast::flat_buffer&& buffer);

  void start(const http_limits& limits, std::string_view server_name);
  // Graceful stop: a connection that has answered ends now, one still to
  // answer right after its answer.
  void stop();

 private:
  void read_request(const http_limits& limits, std::string_view server_name);
  void write_redirect(std::string_view server_name);
  void drain();
  void end();

  tcp::socket _socket;
  boost::beast::flat_buffer _buffer;
  std::optional<http::request_parser<http::string_body>> _parser;
  std::optional<http::response<http::string_body>> _res;
  std::optional<http::response_serializer<http::string_body>> _sr;
  boost::asio::steady_timer _timer;
  bool _draining = false;
  bool _stopping = false;
};

}  // namespace tulk::http_PRIV
