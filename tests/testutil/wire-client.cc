/*
 * Writes requests and takes replies apart byte by byte, so that a test sees the framing itself.
 * Both directions share a layout: a text line, LF, a three-byte marker, then whatever body form
 * the marker announces, with numbers in big-endian order. Reading rests on raw_read(), which
 * returns fewer bytes when the stream ends, so each fixed-size field is checked for its length
 * before it is decoded.
 */
#include "testutil/wire-client.hh"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "testutil/tls-loopback.hh"

namespace tulk_test {

namespace asio = boost::asio;
using boost::system::error_code;
using tulk::connection::tls_stream;

namespace {

// Built byte by byte because the markers contain zeros, at which a string made from a plain
// literal would end.
std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The inner casts stop bytes from 0x80 up being sign-extended. Bytes 0x40 0x00 give 16384; at + 1
// must lie within s.
std::size_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(s[at])) << 8 | static_cast<unsigned char>(s[at + 1]);
}

}  // namespace

std::string wire_request(const std::string& line) { return line + "\n" + bytes({0xCC, 0, 0}); }

std::string wire_request(const std::string& line, const std::vector<std::string>& chunks, std::uint16_t type) {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.size();
  std::string out = line + "\n" + bytes({0x99, 0, 0, static_cast<unsigned>(type >> 8), static_cast<unsigned>(type & 0xFF)});
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(total >> (8 * i)));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t n = chunks[i].size();
    // Only the last chunk carries 0x90. An empty chunks vector would therefore give a body with no
    // final chunk; wire_chunks() returns one empty chunk for an empty body.
    out += bytes({i + 1 == chunks.size() ? 0x90u : 0x80u, 0, 0, static_cast<unsigned>(n >> 8),
                  static_cast<unsigned>(n & 0xFF)});
    out += chunks[i];
  }
  return out;
}

std::vector<std::string> wire_chunks(const std::string& body) {
  std::vector<std::string> out;
  // 40000 bytes become chunks of 16384, 16384 and 7232.
  for (std::size_t off = 0; off < body.size(); off += 16384) out.push_back(body.substr(off, 16384));
  if (out.empty()) out.emplace_back();
  return out;
}

wire_reply read_wire_reply(asio::io_context& io, tls_stream& s) {
  wire_reply r;
  auto take = [&](std::size_t n) { return raw_read(io, s, n); };
  for (;;) {
    // One byte at a time, since anything read past the LF could not be put back for the marker.
    const std::string c = take(1);
    if (c.empty()) return r;
    if (c == "\n") break;
    r.line += c;
  }
  const std::string m = take(3);
  if (m == bytes({0xCC, 0, 0})) {
    r.form = 'n';
  } else if (m == bytes({0xAA, 0, 0})) {
    r.form = 's';
    const std::string tl = take(4);
    if (tl.size() < 4) return r;
    r.type = static_cast<std::uint16_t>(u16(tl, 0));
    r.length = u16(tl, 2);
    r.body = take(r.length);
    if (r.body.size() < r.length) return r;
  } else if (m == bytes({0x99, 0, 0})) {
    r.form = 'c';
    const std::string tl = take(10);
    if (tl.size() < 10) return r;
    r.type = static_cast<std::uint16_t>(u16(tl, 0));
    for (int i = 2; i < 10; ++i) r.length = r.length << 8 | static_cast<unsigned char>(tl[i]);
    for (;;) {
      const std::string h = take(5);
      if (h.size() < 5) return r;
      // Any other flag byte counts as not final, and h[1] and h[2] are not looked at. Nor is the
      // announced length compared with the sum of the chunks; that is left to the test.
      const bool final = static_cast<unsigned char>(h[0]) == 0x90;
      const std::string data = take(u16(h, 3));
      r.body += data;
      r.chunks.emplace_back(final, data.size());
      if (final) break;
    }
  } else {
    return r;
  }
  r.complete = true;
  return r;
}

std::shared_ptr<tls_stream> wire_connect(asio::io_context& io, asio::ssl::context& ctx, std::uint16_t port) {
  auto s = std::make_shared<tls_stream>(io, ctx);
  // ALPN wants each name preceded by its length, here 8. The list must be set before the
  // handshake, whose first message carries it.
  static const unsigned char protos[] = {8, 't', 'u', 'l', 'k', '/', '1', '.', '1'};
  SSL_set_alpn_protos(s->native_handle(), protos, sizeof protos);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->native_handle()), "127.0.0.1");
  s->set_verify_mode(asio::ssl::verify_peer);
  // Shared with the handlers, so that one running after a timeout still writes to a live object.
  auto done = std::make_shared<std::optional<error_code>>();
  s->next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, [s, done](const error_code& ec) {
    if (ec) return void(*done = ec);
    s->async_handshake(asio::ssl::stream_base::client, [done](const error_code& e) { *done = e; });
  });
  if (!run_until(io, [&] { return done->has_value(); }) || **done) {
    ADD_FAILURE() << "wire_connect: " << (*done ? (*done)->message() : "timed out");
    return nullptr;
  }
  return s;
}

}  // namespace tulk_test
