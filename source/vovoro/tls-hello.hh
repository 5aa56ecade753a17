// The protocol a TLS client asks for, read from its ClientHello before the
// handshake: the server decides from it which event loop serves the
// connection (protocol sessions may go to a network thread of their own,
// HTTPS stays on the main loop), since a TLS stream cannot change loops
// once its handshake has begun.
//
// alpn_pick is the server's one choice among the offered protocols, used
// by OpenSSL's selection callback and by hello_alpn alike, so both always
// agree on well-formed input.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tulk {

// The first protocol of an ALPN list (the wire form: length-prefixed
// names) that the server speaks, "tulk/1.1" or "http/1.1"; empty when the
// list holds neither or is malformed.
std::string_view alpn_pick(const unsigned char* list, std::size_t len) noexcept;

// For the first bytes a client sent: what alpn_pick chooses from the ALPN
// list of its ClientHello (empty when it offers none); std::nullopt when
// the bytes hold no complete ClientHello in one TLS record (more bytes may
// still come, or it is fragmented or malformed: the handshake decides).
std::optional<std::string_view> hello_alpn(std::string_view bytes) noexcept;

// How many bytes a TLS record beginning with bytes needs in all (its
// header included); 0 while fewer than the 5 bytes of its header are there.
std::size_t tls_record_size(std::string_view bytes) noexcept;

}  // namespace tulk
