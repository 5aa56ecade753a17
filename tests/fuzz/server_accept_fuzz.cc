// The first bytes of a connection into the server's accept path, from a
// plain TCP peer: the choice between TLS and plain text, the redirect of a
// plain HTTP request to HTTPS, and a TLS handshake on whatever bytes the
// peer sends. The server must answer or close when the peer ends its side.
#include <string>

#include "fuzz-input.hh"
#include "server-peer.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string bytes = tulk_fuzz::bytes_of(data, size);
  tulk_fuzz::server_peer& sp = tulk_fuzz::process_peer();
  auto pair = sp.connect_plain();
  if (!pair) return 0;
  sp.p.do_handshake(std::move(pair->second));
  sp.exchange(pair->first, bytes, [] { return tulk_fuzz::server_peer::server_state::wants_bytes; });
  sp.settle();
  return 0;
}
