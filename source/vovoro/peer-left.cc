/*
 * Judges a connection by peeking at one byte, which neither waits nor takes the byte from whoever
 * reads next.
 */
#include "vovoro/peer-left.hh"

#include <sys/socket.h>

#include <cerrno>

namespace tulk {

bool peer_left(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  return peer_left(socket.native_handle());
}

bool peer_left(int fd) {
  if (fd < 0) return true;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 is an orderly close; EAGAIN and EINTR prove nothing, so the peer then counts as present.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace tulk
