// Writes an answer's bytes as TLS records straight to the socket, many per
// wake-up: the stream's own writes send one record per trip through the
// event loop, so a 1 MiB file took 64 sends and as many returns to the
// reactor. Here the records of up to kBurst bytes are encrypted in batches
// of kBatch into a buffer of our own and sent without waiting, until the
// burst is done or the socket is full; what it did not take stays pending
// and goes first next time.
//
// Only for a stream on which nothing else runs meanwhile: no read (the
// record layer may answer a peer's message with records of its own) and no
// other write, from the first burst until flushed() after the last.
// During a burst the session's record output is pointed at our buffer and
// pointed back before it returns, so the stream's own operations never see
// the change.
//
// Ownership: refers to the stream, which must outlive it; owns its cipher
// buffer (at most a batch and a record), whose room it borrows from the
// thread's earlier bursts (reused-buffers.hh), as it does the sink that
// takes the records. Threads: the stream's. Errors: a
// failed encryption or send comes back as the error code; the stream is
// then unusable, as after any failed write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <vector>

#include "corelib/connection.hh"
#include "vovoro/reused-buffers.hh"

namespace tulk::http_PRIV {

class tls_burst {
 public:
  static constexpr std::size_t kBurst = 256 << 10;
  static constexpr std::size_t kBatch = 64 << 10;
  static constexpr std::size_t kRecord = 16 << 10;

  explicit tls_burst(connection::tls_stream& stream);
  tls_burst(const tls_burst&) = delete;
  tls_burst& operator=(const tls_burst&) = delete;

  // Encrypts and sends the leading bytes of pieces, at most kBurst; the
  // count taken, which are sent or pending. Call only when flushed().
  std::size_t write(std::span<const boost::asio::const_buffer> pieces, boost::system::error_code& ec);
  // Sends what is pending, as far as the socket takes it now.
  void send_pending(boost::system::error_code& ec);
  bool flushed() const { return _sent == _cipher.size(); }

  connection::tls_stream& stream() { return _stream; }

 private:
  // One batch of at most kBatch bytes from pieces, beginning at the
  // position (piece, offset), into the cipher buffer; the count taken.
  std::size_t encrypt_batch(std::span<const boost::asio::const_buffer> pieces, boost::system::error_code& ec);
  // Encrypts size bytes as records into the cipher buffer.
  void encrypt(const char* data, std::size_t size, boost::system::error_code& ec);

  connection::tls_stream& _stream;
  reused_vector _cipher_room;
  reused_vector _staging_room;
  std::vector<char>& _cipher = *_cipher_room;   // encrypted, from _sent on not yet sent
  std::size_t _sent = 0;
  std::vector<char>& _staging = *_staging_room;  // small pieces gathered into one record
  std::size_t _piece = 0;      // position in the pieces of the write
  std::size_t _offset = 0;
};

}  // namespace tulk::http_PRIV
