// The protocol read from a ClientHello before the handshake: real hellos
// made by OpenSSL's client, and damaged ones, which leave the choice to
// the handshake.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vovoro/tls-hello.hh"

namespace {

// The first flight of an OpenSSL client offering protos (ALPN) and the
// server name host.
std::string client_hello(const std::vector<std::string>& protos, const char* host = "127.0.0.1") {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (host) SSL_set_tlsext_host_name(ssl.get(), host);
  std::string list;
  for (const std::string& p : protos) list += static_cast<char>(p.size()) + p;
  if (!list.empty())
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<unsigned>(list.size()));
  EXPECT_EQ(SSL_connect(ssl.get()), -1);  // waits for the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TEST(TlsHello, ChoosesAsTheHandshakeDoes) {
  struct row {
    std::vector<std::string> offered;
    std::string chosen;
  };
  const row rows[] = {
      {{"tulk/1.1"}, "tulk/1.1"},
      {{"http/1.1"}, "http/1.1"},
      {{"h2", "tulk/1.1"}, "tulk/1.1"},
      {{"http/1.1", "tulk/1.1"}, "http/1.1"},
      {{"tulk/1.1", "http/1.1"}, "tulk/1.1"},
      {{"h2"}, ""},
      {{"tulk/1.0", "tulk/1.10"}, ""},
      {{}, ""},
  };
  for (const row& r : rows) {
    const std::string hello = client_hello(r.offered);
    ASSERT_EQ(tulk::tls_record_size(hello), hello.size());
    const std::optional<std::string_view> got = tulk::hello_alpn(hello);
    ASSERT_TRUE(got.has_value()) << r.chosen;
    EXPECT_EQ(*got, r.chosen);
  }
  // Without a server name as well.
  EXPECT_EQ(tulk::hello_alpn(client_hello({"tulk/1.1"}, nullptr)), "tulk/1.1");
}

TEST(TlsHello, IncompleteOrDamagedHellosAreLeftToTheHandshake) {
  const std::string hello = client_hello({"tulk/1.1"});
  for (std::size_t n = 0; n < hello.size(); ++n)
    EXPECT_EQ(tulk::hello_alpn(hello.substr(0, n)), std::nullopt) << n;
  // Bytes after the record (the client's next flight) change nothing.
  EXPECT_EQ(tulk::hello_alpn(hello + "\x17\x03\x03"), "tulk/1.1");

  struct damage {
    const char* what;
    std::size_t at;
    unsigned char value;
  };
  const damage rows[] = {
      {"not a handshake record", 0, 23},
      {"not a ClientHello", 5, 2},
      {"hello longer than its record", 7, 0xff},
      {"session id past the end", 43, 0xff},
  };
  // Never the protocol: such a hello fails its handshake on the main loop.
  for (const damage& d : rows) {
    std::string bad = hello;
    bad[d.at] = static_cast<char>(d.value);
    EXPECT_NE(tulk::hello_alpn(bad), std::optional<std::string_view>("tulk/1.1")) << d.what;
  }
}

TEST(TlsHello, PicksFromAListAsTheSelectionCallback) {
  struct row {
    std::string list;
    std::string chosen;
  };
  const row rows[] = {
      {"\x08tulk/1.1", "tulk/1.1"},
      {"\x02h2\x08http/1.1", "http/1.1"},
      {"\x09tulk/1.1x\x08tulk/1.1", "tulk/1.1"},
      {"\x09tulk/1.1", ""},  // a name running past the end
      {"", ""},
  };
  for (const row& r : rows)
    EXPECT_EQ(tulk::alpn_pick(reinterpret_cast<const unsigned char*>(r.list.data()), r.list.size()), r.chosen)
        << r.chosen;
}

}  // namespace
