// One TLS connection carrying framed messages (wire-format.hh) between a
// client program and the server.
//
// tulk::connection::impl is a reference-counted state shared by its handles
// (tulk::client_end, tulk::server_end) and by its running loops: a receive
// loop (header lines, marker blocks, short bodies and chunks read out of a
// fixed 16 KiB buffer), a send loop (a queue of send ops), and a timer loop
// (the client's heartbeat and reply watch, the server's idle watch). Each loop runs while it
// holds its bit in the state word; the state is freed when the last handle
// and the last loop are gone, and the stream then closes without a TLS close
// notification.
//
// Exchanges: one request and its reply. A client end sends the request
// (do_send_req), then receives the reply (do_recv_reply, registered once the
// request header is written, also while its body is still being sent). A
// server end receives the request (do_recv_req; the next receiver may be
// registered at once and waits, parked, until the exchange ends) and sends
// the reply (do_send_res) as soon as the request header has arrived. Bodies
// are read with do_read_str until a read completes with end of file, and
// written piece by piece with do_write_str, the last piece carrying the
// final flag. A second request made during an exchange is parked and sent
// when both directions are complete.
//
// Every operation takes a one-shot callback (cb-wrapper.hh) which the
// connection owns until it calls or destroys it. A completion is never run
// inside the call that started the operation. Failures reach the callbacks
// as error codes:
//   EBADF      the direction has failed before (later operations)
//   EINVAL     a header line over MAX_HEADER bytes (nothing is written)
//   eof        the peer closed the stream between messages
//   stream_truncated  the peer closed the stream inside a body
//   EPROTO     the peer broke the protocol; the connection is closed
//   ETIMEDOUT  a server end heard nothing for the idle limit, or a client
//              end's reply made no progress for the read time-out; it is
//              closed
// A failed write ends the receive side too (the connection is closed). A
// bad peer fails only its own connection; the process and the event loop
// go on. Misuse by the caller (a second pending receiver or reader, a chunk
// outside a streamed body, a reply before the request) stops the program.
//
// Threads: all operations and completions run on the thread that runs the
// stream's executor; only references (handle copies, ref_dec) may be taken
// and dropped on other threads.
#pragma once

#include "corelib/cb-wrapper.hh"
#include "corelib/wire-format.hh"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tulk::connection {

using tls_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The code given to pending operations of a connection whose peer broke
// the protocol.
boost::system::error_code protocol_error() noexcept;

// How often a client end writes a heartbeat (96 s), how long a server end
// waits for a byte before it closes the connection (5 min), and how long a
// client end waits for a reply that makes no progress (no byte arrives and
// none of the request leaves) before it closes the connection with
// ETIMEDOUT (60 s; the environment variable TULK_READ_TIMEOUT, in seconds,
// sets it at start). Settable for tests; a new value applies from the next
// arming of a timer.
namespace timing {
std::chrono::milliseconds heartbeat_interval() noexcept;
std::chrono::milliseconds idle_limit() noexcept;
std::chrono::milliseconds read_timeout() noexcept;
void set_heartbeat_interval(std::chrono::milliseconds v) noexcept;
void set_idle_limit(std::chrono::milliseconds v) noexcept;
void set_read_timeout(std::chrono::milliseconds v) noexcept;
}  // namespace timing

// Connection state of one direction.
enum ConnSt : std::uint8_t {
  ConnStPreCon = 0,  // client not yet connected
  ConnStPreHs = 1,   // connected, TLS handshake not yet done
  ConnStOk = 2,
  ConnStSd = 3,      // shutting down (entered by no operation)
  ConnStErr = 5,     // a read (receiving) or a write (sending) has failed
};

// State of the current exchange in one direction.
enum ReqSt : std::uint8_t {
  ReqStInit = 0,  // nothing expected or sent yet
  ReqStHdr = 1,   // a header receiver waits / a header is queued
  ReqStOpen = 2,  // header delivered, body open / header written, body being written
  ReqStLast = 3,  // (sending) the final chunk is queued
  ReqStDone = 4,
};

class impl;

// The hold of a running loop on its connection: owns the loop bits named by
// R (receive), W (send) and T (timer). end() finishes the loop; a hold
// destroyed without end() (an operation dropped unfinished, an exception
// unwinding) abandons the connection: its pending operations are destroyed
// uncalled and it performs no further exchanges.
template <bool R, bool W, bool T>
class WeakPtr {
 public:
  static constexpr std::uint32_t bits = (R ? 0x80u : 0u) | (W ? 0x40u : 0u) | (T ? 0x20u : 0u);

  explicit WeakPtr(impl* c) noexcept : _c(c) {}
  WeakPtr(WeakPtr&& o) noexcept : _c(std::exchange(o._c, nullptr)) {}
  WeakPtr& operator=(WeakPtr&&) = delete;
  ~WeakPtr();

  impl* get() const noexcept { return _c; }
  impl* operator->() const noexcept { return _c; }
  explicit operator bool() const noexcept { return _c != nullptr; }
  void end() noexcept;
  // Gives the bits up to the caller, who passes them on to another hold.
  impl* release() noexcept { return std::exchange(_c, nullptr); }

 private:
  impl* _c;
};

class impl {
 public:
  using MsgHdr = wire_PRIV::MsgHdr;
  using hdr_info_base = wire_PRIV::hdr_info_base;
  using error_code = boost::system::error_code;
  template <class T>
  static void do_format_int(MsgHdr& h, T v) {
    wire_PRIV::do_format_int(h, v);
  }

  static constexpr int BIT_COUNT = 8;
  static constexpr std::uint32_t REF = 1u << BIT_COUNT;
  enum : std::uint32_t {
    LOOP_RECV = 0x80,
    LOOP_SEND = 0x40,
    LOOP_TIMER = 0x20,
    POKE = 0x04,        // a posted wake-up of the timer loop holds the state
    TIMER_MADE = 0x02,
    RELEASED = 0x01,    // the last reference went while a loop still ran
    LOOPS = LOOP_RECV | LOOP_SEND | LOOP_TIMER | POKE,
  };
  static constexpr std::size_t RECV_BUF = 16384;

  // Handed to header receivers that get an error instead of a header.
  static const msg_hdr_in _null_hdr;

  // The base of the send operations, linked into the send queue.
  class SendOp {
   public:
    virtual ~SendOp();
    std::uint8_t kind = 0;  // 0 header only, 1 short body, 2 streamed body, 4 chunk
    std::unique_ptr<SendOp> next;
  };

  class SendHdrOp : public cb_wrapper_PRIV::op_base<void(const error_code&), SendOp> {
   public:
    // Takes over a finished header and appends the marker block.
    SendHdrOp(MsgHdr&& h, std::nullptr_t);
    // Short body, shorter than 65536 bytes; the bytes must stay alive until
    // the callback (callers keep them in the callable).
    SendHdrOp(MsgHdr&& h, unsigned short type, std::string_view body);
    // Streamed body of the advisory length len.
    SendHdrOp(MsgHdr&& h, unsigned short type, unsigned long long len);

    // For a streamed body: its first chunk (the final one when last) goes
    // out in the header's TLS record, one write for both. False, nothing
    // changed, when it does not fit beside the header. The bytes must stay
    // alive until the callback; after it the body continues with
    // do_write_str unless the chunk was the last.
    bool open_with(std::string_view first, bool last) noexcept;
    // For a streamed body held whole: the bytes do_write_str would send for
    // it (the body as one chunk, then the empty final chunk; an empty body
    // is the final chunk alone) go out in the header's TLS record, one
    // write for the whole request. False, nothing changed, when they do not
    // fit beside the header; whole_fits(header, size) tells beforehand.
    bool open_whole(std::string_view whole) noexcept;
    static bool whole_fits(const MsgHdr& h, std::size_t size) noexcept;

    MsgHdr hdr;
    std::uint32_t marker_pos = 0;  // the line's length, its LF included
    std::uint32_t total = 0;       // line plus marker block
    std::string_view body;         // a short body, or a streamed one's first chunk
    bool opened = false;           // a streamed body's first chunk is in body
    bool opening_last = false;
    bool closed_apart = false;     // opened whole: an empty final chunk follows the body's

   private:
    void mark(unsigned char base, std::size_t block_len);
  };

  // One piece of a streamed body. The data must stay alive until the
  // callback; it reports the bytes written. Each chunk goes to TLS as one
  // buffer, header and data together: the data is copied behind the header
  // into the connection's frame buffer, unless the piece is framed.
  class SendChkOp : public cb_wrapper_PRIV::op_base<void(const error_code&, std::size_t), SendOp> {
   public:
    SendChkOp(const void* data, std::size_t len, bool last);
    // A framed piece: frame holds CHUNK_HDR_LEN writable bytes, then the
    // len (at most CHUNK_MAX) data bytes; the header is written in place,
    // so the chunk is sent without a copy.
    struct framed_t {};
    SendChkOp(framed_t, char* frame, std::size_t len, bool last);

    const char* data;
    std::size_t remaining;
    bool last;
    std::size_t written = 0;
    std::size_t cur = 0;  // data bytes of the chunk being written
    unsigned char chk_hdr[wire::CHUNK_HDR_LEN] = {};
    char* frame = nullptr;  // a framed piece's header room
  };

  class RecvHdrOp : public cb_wrapper_PRIV::op_base<void(const error_code&, const msg_hdr_in&)> {};

  // A body read into the caller's buffer, which must stay alive until the
  // callback; it reports the bytes delivered.
  class ReadStrOp : public cb_wrapper_PRIV::op_base<void(const error_code&, std::size_t)> {
   public:
    ReadStrOp(void* out, std::size_t cap) : out(static_cast<char*>(out)), cap(cap) {}
    char* out;
    std::size_t cap;
    std::size_t got = 0;
  };

  class ShutdownOp : public cb_wrapper_PRIV::op_base<void(const error_code&)> {};
  class ConnOp : public cb_wrapper_PRIV::op_base<void(const error_code&)> {};
  class CliHsOp : public cb_wrapper_PRIV::op_base<void(const error_code&, const msg_hdr_in&)> {};

  // A client that has yet to connect to host (the name its certificate
  // must carry).
  impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx, std::string host);
  // A client over a connected socket; the TLS handshake is still to come.
  impl(boost::asio::ip::tcp::socket&& sock, boost::asio::ssl::context& ctx, std::string host);
  // Over a stream whose TLS handshake is done; a server end when server.
  impl(std::shared_ptr<tls_stream> stream, bool server);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  // Requests and replies (see the file comment).
  void do_send_req(std::unique_ptr<SendHdrOp>&& op);
  void do_recv_reply(std::unique_ptr<RecvHdrOp>&& op);
  void do_recv_req(std::unique_ptr<RecvHdrOp>&& op);
  void do_send_res(std::unique_ptr<SendHdrOp>&& op);
  void do_write_str(std::unique_ptr<SendChkOp>&& op);
  void do_read_str(std::unique_ptr<ReadStrOp>&& op);
  // Shutting down sends nothing: the op is neither called nor taken over.
  void do_shutdown_srv(std::unique_ptr<ShutdownOp>&&) {}
  void do_shutdown_cli(std::unique_ptr<ShutdownOp>&&) {}

  // Client set-up: TCP connect, then the TLS handshake with the protocol
  // tag, which verifies the server's certificate and host name.
  void do_connect_cli(const boost::asio::ip::tcp::endpoint& ep, std::unique_ptr<ConnOp>&& op);
  void do_handshake_cli(std::unique_ptr<CliHsOp>&& op);

  // Writes one heartbeat now unless a message is being written (client).
  void heartbeat();
  // Starts the timer loop once: the heartbeat of a client end, the idle
  // watch of a server end.
  void start_timer();
  // Closes the TCP socket, ignoring any error.
  void do_close_impl() noexcept;
  // Ends the connection now: the socket closes, and the pending and parked
  // operations of both directions fail with ec (or the earlier failure).
  void do_close_conn(const error_code& ec);
  // Server: ends the connection with ec once the reply being made has been
  // written (at once when it has been): for a request whose body is left
  // unread.
  void close_after_reply(const error_code& ec);
  // Server: no request is being handled (none received, or its reply
  // written and its body read); a header may be arriving.
  bool between_requests() const noexcept { return _insts.st1 == ReqStInit && _insts.st0 <= ReqStHdr; }
  // A socket read is in flight: the connection waits for the peer.
  bool reading() const noexcept { return _reading; }

  // The kind of the message delivered last: 0 no body, 1 a body follows.
  std::uint32_t typ() const noexcept { return _last.kind; }
  // The body type of the message delivered last.
  std::uint16_t body_type() const noexcept { return _last.type; }
  bool is_server() const noexcept { return _server; }
  ConnSt recv_state() const noexcept { return _st0; }
  ConnSt send_state() const noexcept { return _st1; }
  const std::shared_ptr<tls_stream>& stream() const noexcept { return _stream; }

  // A new reference while any remains, else null.
  static impl* lock_ref(impl* c) noexcept;
  // Claims the given loop bits when none of them is set.
  impl* lock_rwt(std::uint32_t bits) noexcept;
  // Drops one reference.
  static void ref_dec(impl* c) noexcept;

 private:
  template <bool R, bool W, bool T>
  friend class WeakPtr;
  using RecvHold = WeakPtr<true, false, false>;
  using SendHold = WeakPtr<false, true, false>;
  using TimerHold = WeakPtr<false, false, true>;
  using SetupHold = WeakPtr<true, true, true>;

  struct frame_info {
    std::uint32_t kind = 0;  // 0 no body, 1 body
    std::uint16_t type = 0;
    std::uint16_t short_len = 0;
    std::uint64_t len = 0;
  };

  struct pending_ops {
    std::unique_ptr<RecvHdrOp> recv;    // server: the request receiver
    std::unique_ptr<RecvHdrOp> reply;   // client: the reply receiver
    std::unique_ptr<SendOp> head;       // the send queue
    SendOp* tail = nullptr;
    std::unique_ptr<SendOp> writing;    // the op being written
    std::unique_ptr<ReadStrOp> read;
    std::unique_ptr<SendHdrOp> delayed_req;
    std::unique_ptr<RecvHdrOp> delayed_recv;
    std::unique_ptr<ConnOp> conn;
    std::unique_ptr<CliHsOp> hs;
  };

  template <class Op, class... A>
  void post_complete(std::unique_ptr<Op>&& op, A... args);
  template <class Op, class... A>
  void finish(std::unique_ptr<Op>&& op, bool post, A... args);

  // Send side.
  void queue_hdr(std::unique_ptr<SendHdrOp>&& op);
  void push_send(std::unique_ptr<SendOp>&& op) noexcept;
  std::unique_ptr<SendOp> pop_send() noexcept;
  void send_next(SendHold&& h);
  void hdr_written(SendHold&& h, const error_code& ec);
  void chunk_written(SendHold&& h, const error_code& ec);
  void heartbeat_impl(SendHold&& h);
  void write_failed(SendHold&& h, error_code ec);
  void check_if_done();

  // Receive side.
  void do_recv_impl(RecvHold&& h, bool in_api);
  void read_some(RecvHold&& h, std::size_t max, std::uint8_t next);
  void read_exactly(RecvHold&& h, char* to, std::size_t n, std::uint8_t next, bool into_reader);
  bool find_line(RecvHold& h, bool in_api, std::size_t from);
  bool do_recv_impl_get_op(RecvHold& h, bool in_api);
  bool body_step(RecvHold& h, bool in_api);
  void recv_failed(RecvHold&& h, error_code ec, bool in_api);
  void protocol_failure(RecvHold&& h, const std::string& what, bool in_api);

  // Timer loop.
  void keep_heartbeat(TimerHold&& h);
  void timer_fired(TimerHold&& h, const error_code& ec);
  // Client: when the awaited reply must have shown progress.
  std::chrono::steady_clock::time_point reply_deadline() const noexcept;
  // Client: a read starts; the timer is moved when it would wake too late.
  void watch_reply() noexcept;
  void sent_some() noexcept;
  void cancel_timer() noexcept;
  class TimerPoke;
  // Ends a connection from outside the receive loop: the in-flight
  // operations fail with ec.
  void abort_conn(const error_code& ec);

  // Client set-up.
  void hs_done(SetupHold&& h, const error_code& ec);
  void hs_fail(SetupHold&& h, const error_code& ec);

  void no_delay() noexcept;

  // Lifecycle.
  void loop_end(std::uint32_t bits) noexcept;
  void abandon(std::uint32_t bits) noexcept;
  void destroy_ops(bool keep_writing, bool keep_read) noexcept;

  ConnSt _st0, _st1;
  bool _ops_live = true;
  std::atomic<std::uint32_t> _state{REF};
  std::shared_ptr<tls_stream> _stream;
  std::optional<boost::asio::steady_timer> _timer;
  pending_ops _ops;

  alignas(64) char _recv_buf[RECV_BUF];
  // One chunk, header and data, as it is written (made at the first chunk
  // that is not framed; one write is in flight at a time).
  static constexpr std::size_t kFrameSize = wire::CHUNK_HDR_LEN + CHUNK_MAX;
  std::unique_ptr<char[]> _send_frame;
  char* send_frame();
  std::uint32_t _recv_start = 0, _recv_off = 0;
  std::uint32_t _line_start = 0;  // first byte of the line after an optional '*'
  std::uint32_t _line_scan = 0;   // where the search for the line's LF goes on
  hdr_info_base _recv_hdr;
  frame_info _frame, _last;
  std::uint16_t _left = 0;       // bytes left in the current chunk or short body
  bool _final = false;           // the current chunk (or short body) ends the body
  bool _has_body = false;
  bool _star = false;
  bool _server = false;
  bool _body_open = false;       // the delivered message's body is not yet read to its end
  bool _expect_chunks = false;   // a streamed body awaits further chunks
  bool _reading = false;         // a socket read is in flight
  bool _reader_busy = false;     // ... straight into the body reader's buffer
  std::uint8_t _rs = 0, _rs_next = 0;
  struct {
    std::uint8_t st0 = ReqStInit, st1 = ReqStInit;
  } _insts;

  // Server: when the read in flight began. Client: the last progress of
  // the exchange (a read began or got bytes, a piece of the request left).
  std::chrono::steady_clock::time_point _last_rx;
  std::chrono::steady_clock::time_point _next_beat;  // client: the next heartbeat
  bool _rearm = false;  // client: the timer was cancelled to be armed anew
  error_code _close_reason;
  error_code _close_after_reply;  // set: close once the reply is written
  std::string _host;
};

template <bool R, bool W, bool T>
WeakPtr<R, W, T>::~WeakPtr() {
  if (_c) std::exchange(_c, nullptr)->abandon(bits);
}

template <bool R, bool W, bool T>
void WeakPtr<R, W, T>::end() noexcept {
  if (_c) std::exchange(_c, nullptr)->loop_end(bits);
}

}  // namespace tulk::connection

namespace tulk {

namespace connection_PRIV {

// One counted reference to a connection.
class end_base {
 public:
  end_base() noexcept = default;
  // Takes over one reference the caller holds.
  explicit end_base(connection::impl* adopt) noexcept : _c(adopt) {}
  end_base(const end_base& o) noexcept : _c(o._c ? connection::impl::lock_ref(o._c) : nullptr) {}
  end_base(end_base&& o) noexcept : _c(std::exchange(o._c, nullptr)) {}
  end_base& operator=(end_base o) noexcept {
    std::swap(_c, o._c);
    return *this;
  }
  ~end_base() { reset(); }

  void reset() noexcept {
    if (_c) connection::impl::ref_dec(std::exchange(_c, nullptr));
  }
  connection::impl* get() const noexcept { return _c; }
  connection::impl* operator->() const noexcept { return _c; }
  explicit operator bool() const noexcept { return _c != nullptr; }
  // The kind of the message delivered last (see impl::typ).
  std::uint32_t typ() const noexcept { return _c->typ(); }

 private:
  connection::impl* _c = nullptr;
};

}  // namespace connection_PRIV

// The client programs' handle of a connection.
class client_end : public connection_PRIV::end_base {
 public:
  using end_base::end_base;
  client_end() noexcept = default;
  // A connection still to be connected to host, and TLS-verified for it.
  client_end(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx, std::string host);
  // A connection over a connected socket; the TLS handshake is still to come.
  client_end(boost::asio::ip::tcp::socket&& sock, boost::asio::ssl::context& ctx, std::string host);
  // Over a stream whose TLS handshake is done; no heartbeat runs until
  // start_timer().
  explicit client_end(std::shared_ptr<connection::tls_stream> stream);
};

// The server's handle of a connection; its idle watch starts at once. Make
// it on the thread that runs the stream's executor.
class server_end : public connection_PRIV::end_base {
 public:
  using end_base::end_base;
  server_end() noexcept = default;
  explicit server_end(std::shared_ptr<connection::tls_stream> stream);
};

}  // namespace tulk

namespace tulk_test {

// Certificate chain, private key and trusted CA (PEM files) for the
// loopback self-check; the server certificate must name 127.0.0.1.
struct tls_files {
  std::string cert_chain, private_key, ca;
};

// Runs 2304 messages (no body, short bodies, streamed bodies up to 2 MB)
// between a client end and a server end over loopback TLS and returns the
// number that did not arrive intact; 0 on success. Debug lines tell the
// findings.
int chk_connection(const tls_files& files);

}  // namespace tulk_test
