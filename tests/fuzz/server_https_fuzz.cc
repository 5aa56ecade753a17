// The server's HTTPS front fed the input as the bytes a browser sends after
// the TLS handshake: request lines, headers, bodies (form posts, chunked
// ones), pipelined requests, targets of documents, data and the API. The
// server must answer and close when the peer ends its side, and no answer
// may hold a file outside the document root and the project data (the
// configuration's private key, a marker file beside the folders).
#include <boost/beast/core/flat_buffer.hpp>

#include <string>

#include "fuzz-input.hh"
#include "server-peer.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string bytes = tulk_fuzz::bytes_of(data, size);
  tulk_fuzz::server_peer& sp = tulk_fuzz::process_peer();
  tulk_test::tls_pair pair = sp.connect("\x08http/1.1");
  if (!pair.client) return 0;
  sp.p.http.serve(std::move(*pair.server), boost::beast::flat_buffer(), sp.p.io_ctx);
  pair.server.reset();
  sp.exchange(*pair.client, bytes, [] { return tulk_fuzz::server_peer::server_state::wants_bytes; });
  pair.client.reset();
  sp.settle();
  return 0;
}
