// tulk::peer_left: whether the peer of a TCP socket has gone, for a request
// that waits a while before its answer and reads nothing meanwhile.
//
// It looks at the socket without reading: true when the peer has closed
// its end with nothing left unread, or reset it, or the socket is closed.
// A peer that has sent more (a TLS close alert, a pipelined request) is
// still there as far as this look can tell. Any thread; no errors.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tulk {

bool peer_left(boost::asio::ip::tcp::socket& socket);
// The same look at a socket's descriptor, from a thread that does not own
// the socket object.
bool peer_left(int fd);

}  // namespace tulk
