#include "vovoro/tls-burst.hh"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tulk::http_PRIV {

namespace {

using boost::system::error_code;

// A BIO that appends what the record layer writes to a vector.
int sink_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + size);
  *written = size;
  return 1;
}

long sink_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* sink_method() {
  static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method = [] {
    std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tulk cipher sink"), &BIO_meth_free);
    if (m) {
      BIO_meth_set_write_ex(m.get(), sink_write);
      BIO_meth_set_ctrl(m.get(), sink_ctrl);
      BIO_meth_set_create(m.get(), sink_create);
    }
    return m;
  }();
  return method.get();
}

// The sink of the calling thread, made once: a new BIO per burst took
// three allocations and a lock.
BIO* thread_sink() {
  struct bio_free {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  thread_local const std::unique_ptr<BIO, bio_free> sink = [] {
    const BIO_METHOD* method = sink_method();
    return std::unique_ptr<BIO, bio_free>(method ? BIO_new(method) : nullptr);
  }();
  return sink.get();
}

// Points the session's record output at the thread's sink, appending to
// out, for its lifetime, then back; the stream's own BIO keeps its
// references throughout.
class output_redirect {
 public:
  output_redirect(SSL* ssl, std::vector<char>& out) : _ssl(ssl), _saved(SSL_get_wbio(ssl)), _sink(thread_sink()) {
    if (!_sink) return;
    BIO_set_data(_sink, &out);
    BIO_up_ref(_saved);
    BIO_up_ref(_sink);           // the session's reference; the thread keeps its own
    SSL_set0_wbio(_ssl, _sink);  // drops the session's reference to _saved
  }
  ~output_redirect() {
    if (!_sink) return;
    SSL_set0_wbio(_ssl, _saved);  // takes our reference; drops the session's to _sink
    BIO_set_data(_sink, nullptr);
  }
  output_redirect(const output_redirect&) = delete;
  output_redirect& operator=(const output_redirect&) = delete;

  explicit operator bool() const { return _sink != nullptr; }

 private:
  SSL* _ssl;
  BIO* _saved;
  BIO* _sink;
};

error_code ssl_failure() {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return boost::asio::ssl::error::unspecified_system_error;
  return error_code(static_cast<int>(err), boost::asio::error::get_ssl_category());
}

}  // namespace

// The buffers grow as the answer needs, from the room that earlier bursts
// of this thread left.
tls_burst::tls_burst(connection::tls_stream& stream) : _stream(stream) {}

std::size_t tls_burst::write(std::span<const boost::asio::const_buffer> pieces, error_code& ec) {
  ec = {};
  _piece = 0;
  _offset = 0;
  std::size_t taken = 0;
  while (taken < kBurst && _piece < pieces.size()) {
    send_pending(ec);
    if (ec || !flushed()) break;
    output_redirect redirect(_stream.native_handle(), _cipher);
    if (!redirect) {
      ec = boost::asio::error::no_memory;
      break;
    }
    taken += encrypt_batch(pieces, ec);
    if (ec) break;
  }
  if (!ec) send_pending(ec);
  return taken;
}

std::size_t tls_burst::encrypt_batch(std::span<const boost::asio::const_buffer> pieces, error_code& ec) {
  std::size_t batch = 0;
  while (batch < kBatch && _piece < pieces.size() && !ec) {
    const auto* data = static_cast<const char*>(pieces[_piece].data()) + _offset;
    const std::size_t left = pieces[_piece].size() - _offset;
    std::size_t n;
    if (_staging.empty() && left >= kRecord) {
      n = std::min(left, kBatch - batch);
      encrypt(data, n, ec);
    } else {
      n = std::min({left, kRecord - _staging.size(), kBatch - batch});
      _staging.insert(_staging.end(), data, data + n);
    }
    batch += n;
    _offset += n;
    if (_offset == pieces[_piece].size()) {
      ++_piece;
      _offset = 0;
    }
    if (_staging.size() == kRecord) {
      encrypt(_staging.data(), _staging.size(), ec);
      _staging.clear();
    }
  }
  if (!_staging.empty() && !ec) {
    encrypt(_staging.data(), _staging.size(), ec);
    _staging.clear();
  }
  return batch;
}

void tls_burst::encrypt(const char* data, std::size_t size, error_code& ec) {
  // The stream writes in partial mode: one record per call. The sink takes
  // every record whole.
  while (size > 0) {
    std::size_t written = 0;
    if (SSL_write_ex(_stream.native_handle(), data, size, &written) != 1 || written == 0) {
      ec = ssl_failure();
      return;
    }
    data += written;
    size -= written;
  }
}

void tls_burst::send_pending(error_code& ec) {
  const int fd = _stream.next_layer().native_handle();
  while (!flushed()) {
    const ssize_t n = ::send(fd, _cipher.data() + _sent, _cipher.size() - _sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      ec = error_code(errno, boost::system::system_category());
      return;
    }
    _sent += static_cast<std::size_t>(n);
  }
  _cipher.clear();
  _sent = 0;
}

}  // namespace tulk::http_PRIV
