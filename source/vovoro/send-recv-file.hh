// Replies with a body and request bodies on a server's protocol connection.
//
// Sending: a reply is a header line (normally "OK") followed by a body of
// type 0, in one of the two forms of wire-format.hh:
//   - inline (short body): used by async_send_file when the content fits
//     in the first span of its memory file (every file of at most 4096
//     bytes, the empty one included); one write of line, marker and body;
//   - streamed: the exact length announced, then one chunk per span of the
//     memory file (4096 bytes within its first 2 MiB, at most 16384
//     beyond), only the last one flagged final. async_send_mem_file always
//     streams (an empty file: length 0 and one empty final chunk).
// Content read from a stream is read to its end on the worker pool before
// the header goes out; a read that fails then is answered "ERR" with its
// reason instead. A write that fails ends the transfer silently (the
// connection has failed). Sending copies nothing: chunks point into the
// memory file, which the operation in flight keeps alive.
//
// Receiving: read_stream and read_body collect the body of the request
// being handled into a memory file; discard_input reads it to its end and
// drops it. Call one of them (once) for every request that carries a body,
// before or while answering it: the connection takes the next request only
// when the body has been read. A body above its limit is not read further:
// the result fails with EFBIG (file too large), and the connection closes
// once the reply has been written (at once when it has been). read_body
// also holds the bytes it keeps against a server-wide budget; a body that
// would pass it fails the same way with ENOBUFS.
//
// Threads: call everything on the thread that runs the connection's
// executor (the server's event loop); only the reading of streams runs on
// the pool. Continuations come back through weak executors: when the loop
// is gone they are dropped and their references released.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <exception>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/connection.hh"
#include "corelib/future.hh"
#include "corelib/likely.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "vovoro/pool-job.hh"

namespace tulk {

// The largest request body that is kept (1 GiB).
inline constexpr std::uint64_t max_body = std::uint64_t{1} << 30;
// The request bodies the protocol needs: a GET.COMMITS history, and any
// body of a command that takes none, at most 64 KiB; a COMMIT delta at
// most 16 MiB.
inline constexpr std::uint64_t small_body_limit = std::uint64_t{64} << 10;
inline constexpr std::uint64_t delta_body_limit = std::uint64_t{16} << 20;

// The bytes of request bodies held in memory at once by one server. Any
// thread.
class body_budget {
 public:
  explicit body_budget(std::uint64_t limit) noexcept : _limit(limit) {}
  body_budget(const body_budget&) = delete;
  body_budget& operator=(const body_budget&) = delete;

  // Takes n bytes; false, taking nothing, when they would pass the limit.
  bool take(std::uint64_t n) noexcept;
  void give(std::uint64_t n) noexcept { _used.fetch_sub(n); }
  std::uint64_t used() const noexcept { return _used.load(); }
  std::uint64_t limit() const noexcept { return _limit; }

 private:
  std::atomic<std::uint64_t> _used{0};
  const std::uint64_t _limit;
};

// Bytes taken from a budget, given back when the share goes.
class budget_share {
 public:
  budget_share() noexcept = default;
  explicit budget_share(body_budget& b) noexcept : _b(&b) {}
  budget_share(budget_share&& o) noexcept : _b(std::exchange(o._b, nullptr)), _n(std::exchange(o._n, 0)) {}
  budget_share& operator=(budget_share&& o) noexcept {
    budget_share(std::move(o)).swap(*this);
    return *this;
  }
  ~budget_share() {
    if (_b) _b->give(_n);
  }
  void swap(budget_share& o) noexcept {
    std::swap(_b, o._b);
    std::swap(_n, o._n);
  }
  // Takes n more bytes; false when the budget has no room for them.
  bool grow(std::uint64_t n) noexcept {
    if (!_b || !_b->take(n)) return false;
    _n += n;
    return true;
  }
  std::uint64_t size() const noexcept { return _n; }

 private:
  body_budget* _b = nullptr;
  std::uint64_t _n = 0;
};

// A request body and its share of the budget; keep the share for as long
// as the bytes (or what is made of them) stay in memory.
struct held_body {
  mem_file file;
  budget_share share;
};

// text as it may stand in a reply line of `used` other bytes (its LF
// included): control characters become blanks, and the text is cut (not
// inside a UTF-8 sequence) where the line would pass the header limit.
std::string header_text(std::string_view text, std::size_t used);

// Reads in to its end into a new memory file (for a Streambuf, close() is
// called to learn of a failure at the end). Throws what the stream throws,
// std::system_error (EIO) for a stream that reports a failed read.
mem_file read_all(std::streambuf& in);

// Sends h and the whole content of in as the reply body.
void async_send_file(boost::asio::io_context& io, boost::asio::thread_pool& pool, connection::msg_hdr&& h,
                     std::unique_ptr<std::streambuf>&& in, server_end&& end);

// Sends h and the file as a streamed reply body.
void async_send_mem_file(boost::asio::io_context& io, connection::msg_hdr&& h, mem_file&& file, server_end&& end);

// Sends the file's bytes from off to size as chunks of a streamed reply
// whose header has been written.
void async_send_file_loop(mem_file&& file, server_end&& end, std::uint64_t size, std::uint64_t off);

// The body of the request being handled, once read to its end, or the
// transport's error (a broken promise when the connection dropped the read).
// A body above limit bytes fails with EFBIG (see the file comment).
future<mem_file> read_stream(server_end& end, std::uint64_t limit = max_body);

// read_stream, the bytes held against budget as they arrive.
future<held_body> read_body(server_end& end, std::uint64_t limit, body_budget& budget);

// Reads the body of the request being handled to its end and drops it;
// done(ec), when given, gets the outcome: no error, EFBIG beyond limit (the
// connection then closes after the reply), or the transport's error.
void discard_input(server_end& end, std::uint64_t limit = max_body,
                   std::function<void(const boost::system::error_code&)> done = {});

// One step of read_stream: reads the next part of the body into file.
void receive_file_func(promise<mem_file>&& p, server_end&& end, mutable_mem_file&& file,
                       std::uint64_t limit = max_body);

}  // namespace tulk
