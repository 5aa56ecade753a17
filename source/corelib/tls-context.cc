/*
 * Builds the TLS contexts and installs the server's protocol choice. Both builders raise the
 * minimum version before they add trust or credentials. select_protocol is a separate call on a
 * server context, and OpenSSL runs select_cb with the pointer stored there when a client sends a
 * protocol list.
 */
#include "corelib/tls-context.hh"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace tulk::connection {

namespace {

void min_tls12(boost::asio::ssl::context& ctx) {
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1)
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
        "SSL_CTX_set_min_proto_version");
}

int select_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
              void* arg) {
  const auto* tag = static_cast<const std::string_view*>(arg);
  // The list holds length-prefixed names: "tulk/1.1" arrives as the byte 8 and 8 characters, so i
  // moves on by 9.
  for (unsigned i = 0; i < inlen;) {
    const unsigned n = in[i];
    // A length running past the list ends the scan before any read beyond inlen.
    if (i + 1 + n > inlen) break;
    if (n == tag->size() && std::memcmp(in + i + 1, tag->data(), n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // NOACK lets the handshake go on without a selected protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

boost::asio::ssl::context client_tls_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  min_tls12(ctx);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

boost::asio::ssl::context server_tls_context(const std::string& cert_chain_file, const std::string& key_file) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  min_tls12(ctx);
  ctx.use_certificate_chain_file(cert_chain_file);
  ctx.use_private_key_file(key_file, boost::asio::ssl::context::pem);
  return ctx;
}

void select_protocol(boost::asio::ssl::context& ctx, const std::string_view* tag) {
  // Static, because the context keeps the pointer after this returns.
  static constexpr std::string_view ours = PROTOCOL_TAG;
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), &select_cb, const_cast<std::string_view*>(tag ? tag : &ours));
}

}  // namespace tulk::connection
