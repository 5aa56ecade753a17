// Reads the body of the reply a client end has just received, 1 KiB at a
// time, until reading ends: what arrived and the error that ended it (eof
// after a whole body). Runs io meanwhile; `ended` is false when the time
// given passed first.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corelib/connection.hh"
#include "testutil/tls-loopback.hh"

namespace tulk_test {

struct body_read {
  std::string body;
  std::optional<boost::system::error_code> end;
  bool ended = false;
};

inline body_read read_body(boost::asio::io_context& io, tulk::client_end& c, std::chrono::milliseconds timeout) {
  body_read r;
  std::vector<char> buf(1024);
  std::function<void()> read = [&] {
    c->do_read_str(tulk::cb_wrapper_PRIV::make<tulk::connection::impl::ReadStrOp>(
        [&](const boost::system::error_code& ec, std::size_t n) {
          r.body.append(buf.data(), n);
          if (ec) return void(r.end = ec);
          read();
        },
        buf.data(), buf.size()));
  };
  read();
  r.ended = run_until(io, [&] { return r.end.has_value(); }, timeout);
  return r;
}

}  // namespace tulk_test
