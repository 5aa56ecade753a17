// TLS contexts for the message protocol.
//
// Both ends speak TLS 1.2 or newer. A client context verifies the server
// against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE
// and SSL_CERT_DIR apply); the connection adds the host-name check. The
// contexts are ordinary Asio SSL contexts: make them before the connections
// that use them and keep them alive longer.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>
#include <string_view>

namespace tulk::connection {

// The application protocol tag a client offers and insists on.
inline constexpr std::string_view PROTOCOL_TAG = "tulk/1.1";

// A client context. Throws boost::system::system_error when the trust
// store cannot be set up.
boost::asio::ssl::context client_tls_context();

// A server context with a PEM certificate chain and private key. Throws
// boost::system::system_error when a file cannot be used.
boost::asio::ssl::context server_tls_context(const std::string& cert_chain_file, const std::string& key_file);

// Makes a server context select the tag *tag (PROTOCOL_TAG by default) when
// a client offers it; a client that offers only other tags gets no
// selection. The view and its characters must outlive the context.
void select_protocol(boost::asio::ssl::context& ctx, const std::string_view* tag = nullptr);

}  // namespace tulk::connection
