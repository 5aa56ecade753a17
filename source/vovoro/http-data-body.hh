// The body of a file answer: Beast's POSIX file body, read in pieces of
// 256 KiB instead of 4 KiB, so that a cube file goes out in full TLS
// records with a few system calls rather than one read and one record
// write per 4 KiB. The piece buffer is borrowed (reused-buffers.hh).
#pragma once

#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "vovoro/reused-buffers.hh"

namespace tulk::http_PRIV {

struct large_file_body {
  using base = boost::beast::http::basic_file_body<boost::beast::file_posix>;
  using value_type = base::value_type;

  static std::uint64_t size(const value_type& body) { return base::size(body); }

  class writer {
   public:
    static constexpr std::size_t kPiece = 256 << 10;
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& b)
        : _body(b), _remain(b.size()), _piece(_remain < kPiece ? static_cast<std::size_t>(_remain) : kPiece),
          _buf(_piece) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      const std::size_t amount = _remain > _piece ? _piece : static_cast<std::size_t>(_remain);
      if (amount == 0) {
        ec = {};
        return boost::none;
      }
      const std::size_t nread = _body.file().read(_buf.data(), amount, ec);
      if (ec) return boost::none;
      if (nread == 0) {
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      _remain -= nread;
      return {{const_buffers_type(_buf.data(), nread), _remain > 0}};
    }

   private:
    value_type& _body;
    std::uint64_t _remain;
    std::size_t _piece;  // a small file needs no more
    reused_buffer _buf;
  };
};

}  // namespace tulk::http_PRIV
