/*
 * Runs one TLS connection on which requests and replies take turns, from either end. Calls from
 * the handles become operation objects; a send loop writes the queued ones one at a time, and a
 * receive loop steps through the frames and hands headers and body bytes to waiting operations. A
 * timer loop sends heartbeats for a client and ends silent connections. One atomic word holds the
 * reference count and a bit per running loop, so the state is freed when both are gone. An
 * exchange ends when its two directions are done, and then parked operations start.
 */
#include "corelib/connection.hh"

#include "corelib/invariant.hh"
#include "corelib/print.hh"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tulk::connection {

namespace {

using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

// Wraps an errno value, so that callers can compare these errors with those of the socket calls.
error_code sys_error(int e) { return error_code(e, boost::system::system_category()); }

// Atomic because the setters below may run on another thread than the loops. A new value counts
// from the next time a deadline is worked out from it.
std::atomic<std::int64_t> g_heartbeat_ms{96'000};
std::atomic<std::int64_t> g_idle_ms{300'000};

// TULK_READ_TIMEOUT, in seconds, where it holds a positive number; 60 s
// otherwise.
std::int64_t initial_read_timeout_ms() noexcept {
  // "2.5" gives 2500 ms and "0.0001" rounds to 0 and is raised to 1. "60s" leaves text unparsed,
  // so it gives the fallback.
  constexpr std::int64_t fallback = 60'000;
  const char* text = std::getenv("TULK_READ_TIMEOUT");
  if (!text || !*text) return fallback;
  const char* const end = text + std::strlen(text);
  double seconds = 0;
  const auto r = std::from_chars(text, end, seconds);
  // Written as !(seconds > 0) so that a parsed NaN is refused as well. The upper bound also stops
  // infinity and keeps the product within 64 bits.
  if (r.ec != std::errc{} || r.ptr != end || !(seconds > 0) || seconds > 1e9) return fallback;
  return std::max<std::int64_t>(1, std::llround(seconds * 1000));
}
// The environment is read once, at start-up; later changes go through set_read_timeout.
std::atomic<std::int64_t> g_read_timeout_ms{initial_read_timeout_ms()};

// A very long interval means "never": adding it plainly would overflow the clock's count and give
// a time in the past.
steady::time_point saturating_add(steady::time_point t, std::chrono::milliseconds d) {
  // The comparison is made in milliseconds, so d is converted to the clock's finer unit only once
  // it is known to fit.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady::time_point::max() - t);
  return d >= room ? steady::time_point::max() : t + d;
}

// Receive states. The numbering follows the frame reader's steps: 1 to 6
// read a header line and its marker block, 7 to 9 decode the block, 10
// delivers the header, 11 and 12 hand out body bytes, 13 decodes a chunk
// header, 19 compacts the buffer, 20 waits for the next operation.
enum : std::uint8_t {
  // Empties the receive buffer before the first frame of a connection is read.
  RsStart = 0,
  RsFrame = 1,      // read whatever arrives at a frame boundary
  RsFrameStart = 2, // look at the first byte of a frame
  RsLine = 3,       // search the buffered line for its LF; read more of it
  // The line is parsed by now. An empty one is a heartbeat, another one must be followed by its
  // marker block.
  RsLineDone = 4,
  RsMarkRead = 5,   // read the marker block's first bytes
  RsMark = 6,
  RsNoBody = 7,
  RsShort = 8,
  RsStream = 9,
  RsDeliver = 10,
  RsBody = 11,
  // Decides, once a piece of body has reached the reader, whether the reader is complete.
  RsBodyDone = 12,
  RsChunk = 13,
  RsCompact = 19,
  RsIdle = 20,
};

}  // namespace

// Becomes the close reason in protocol_failure, so operations that fail later report it too.
error_code protocol_error() noexcept { return sys_error(EPROTO); }

namespace timing {
std::chrono::milliseconds heartbeat_interval() noexcept { return std::chrono::milliseconds(g_heartbeat_ms.load()); }
std::chrono::milliseconds idle_limit() noexcept { return std::chrono::milliseconds(g_idle_ms.load()); }
void set_heartbeat_interval(std::chrono::milliseconds v) noexcept { g_heartbeat_ms.store(v.count()); }
void set_idle_limit(std::chrono::milliseconds v) noexcept { g_idle_ms.store(v.count()); }
std::chrono::milliseconds read_timeout() noexcept { return std::chrono::milliseconds(g_read_timeout_ms.load()); }
void set_read_timeout(std::chrono::milliseconds v) noexcept { g_read_timeout_ms.store(v.count()); }
}  // namespace timing

// Failed receivers are given this one, as their callbacks take a header by reference even when
// there is none.
const msg_hdr_in impl::_null_hdr{};

impl::SendOp::~SendOp() = default;

// ---------------------------------------------------------------------------
// Operation objects

impl::SendHdrOp::SendHdrOp(MsgHdr&& h, std::nullptr_t) : hdr(std::move(h)) {
  // The send path picks its casts by kind: 0 is a header without body, 1 one with a short body, 2
  // one with a streamed body, and 4 a piece of a streamed body.
  kind = 0;
  mark(wire::MARK_NONE, wire::MARK_NONE_LEN);
}

impl::SendHdrOp::SendHdrOp(MsgHdr&& h, unsigned short type, std::string_view b) : hdr(std::move(h)), body(b) {
  // The length goes into a 16-bit field, so 65535 bytes is the longest short body.
  TULK_INVARIANT(b.size() < 65536);
  kind = 1;
  mark(wire::MARK_SHORT, wire::MARK_SHORT_LEN);
  // mark() stored no block for an over-long line, so there is nothing to fill in; do_send_req and
  // do_send_res refuse such an op with EINVAL.
  if (marker_pos <= MAX_HEADER) {
    auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + marker_pos;
    wire::put_u16(p + 3, type);
    wire::put_u16(p + 5, static_cast<std::uint16_t>(b.size()));
  }
}

// The body itself follows in chunks, so this block carries only the type and the announced length,
// in 64 bits.
impl::SendHdrOp::SendHdrOp(MsgHdr&& h, unsigned short type, unsigned long long len) : hdr(std::move(h)) {
  kind = 2;
  mark(wire::MARK_STREAM, wire::MARK_STREAM_LEN);
  if (marker_pos <= MAX_HEADER) {
    auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + marker_pos;
    wire::put_u16(p + 3, type);
    wire::put_u64(p + 5, len);
  }
}

// Lets the first chunk travel in the header's write. On false the op is unchanged, and the chunk
// has to be sent as an op of its own.
bool impl::SendHdrOp::open_with(std::string_view first, bool last) noexcept {
  TULK_INVARIANT(kind == 2 && !opened);
  if (marker_pos > MAX_HEADER || total + wire::CHUNK_HDR_LEN + first.size() > kFrameSize) return false;
  body = first;
  opened = true;
  opening_last = last;
  return true;
}

// Answers, before an op is built, whether open_whole would succeed. Both must use the same sum:
// line, stream block, one or two chunk headers and the body.
bool impl::SendHdrOp::whole_fits(const MsgHdr& h, std::size_t size) noexcept {
  const std::size_t chunks = size == 0 ? 1 : 2;
  return h.length <= MAX_HEADER && h.length + wire::MARK_STREAM_LEN + chunks * wire::CHUNK_HDR_LEN + size <= kFrameSize;
}

bool impl::SendHdrOp::open_whole(std::string_view whole) noexcept {
  TULK_INVARIANT(kind == 2 && !opened);
  // A body with data takes two chunk headers, one for the data and one for the empty final chunk;
  // an empty body is just the final chunk.
  const std::size_t chunks = whole.empty() ? 1 : 2;
  if (marker_pos > MAX_HEADER || total + chunks * wire::CHUNK_HDR_LEN + whole.size() > kFrameSize) return false;
  body = whole;
  opened = true;
  opening_last = true;
  // The data chunk then goes out without the final bit, and send_next appends an empty chunk that
  // has it.
  closed_apart = !whole.empty();
  return true;
}

// Puts the marker block right behind the header line, so that both go out as one range of total
// bytes. The buffer must have room for the block behind a line of MAX_HEADER bytes.
void impl::SendHdrOp::mark(unsigned char base, std::size_t block_len) {
  marker_pos = hdr.length;
  total = static_cast<std::uint32_t>(marker_pos + block_len);
  // An over-long line is refused when queued; its block is not stored.
  if (marker_pos > MAX_HEADER) return;
  auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + marker_pos;
  // The block stays in this provisional form until queue_hdr finalises the first byte and zeroes
  // the next two.
  p[0] = base;
  p[1] = p[2] = ' ';
}

// Only the pointer is kept, so the data must stay valid until the op completes. A length of 0 is
// allowed and is the way to send a bare final chunk.
impl::SendChkOp::SendChkOp(const void* d, std::size_t len, bool last)
    : data(static_cast<const char*>(d)), remaining(len), last(last) {
  kind = 4;
}

// The buffer f starts with CHUNK_HDR_LEN spare bytes; send_next writes the chunk header there and
// sends the buffer as it is, without a copy.
impl::SendChkOp::SendChkOp(framed_t, char* f, std::size_t len, bool last)
    : data(f + wire::CHUNK_HDR_LEN), remaining(len), last(last), frame(f) {
  // send_next writes a framed op from the start of its frame, so it could not send a second piece
  // from further on.
  TULK_INVARIANT(len <= CHUNK_MAX);
  kind = 4;
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

impl::impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx, std::string host)
    : _st0(ConnStPreCon), _st1(ConnStPreCon), _stream(std::make_shared<tls_stream>(ex, ctx)),
      _host(std::move(host)) {}

// The socket is already connected, so the connect step is skipped and do_handshake_cli comes next.
impl::impl(boost::asio::ip::tcp::socket&& sock, boost::asio::ssl::context& ctx, std::string host)
    : _st0(ConnStPreHs), _st1(ConnStPreHs), _stream(std::make_shared<tls_stream>(std::move(sock), ctx)),
      _host(std::move(host)) {
  no_delay();
}

// The stream must have its handshake behind it: both directions start out open.
impl::impl(std::shared_ptr<tls_stream> stream, bool server)
    : _st0(ConnStOk), _st1(ConnStOk), _stream(std::move(stream)), _server(server) {
  no_delay();
}

void impl::no_delay() noexcept {
  // Requests and replies are small and answer each other: without this a
  // reply could wait for the delayed acknowledgement of the request.
  error_code ignored;
  _stream->lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

impl::~impl() { destroy_ops(false, false); }

// A transfer in flight still uses the memory of its operation: the write that of _ops.writing, a
// direct body read that of _ops.read. The two flags spare these; they go with the state itself.
void impl::destroy_ops(bool keep_writing, bool keep_read) noexcept {
  // Each goes through its own deleter, uncalled; a promise it holds breaks.
  _ops.delayed_recv.reset();
  _ops.delayed_req.reset();
  if (!keep_read) _ops.read.reset();
  _ops.conn.reset();
  _ops.hs.reset();
  // The queue is freed link by link. Dropping the head alone would destroy the rest through nested
  // next pointers, one stack level per op.
  std::unique_ptr<SendOp> q = std::move(_ops.head);
  _ops.tail = nullptr;
  while (q) q = std::move(q->next);
  if (!keep_writing) _ops.writing.reset();
  _ops.reply.reset();
  _ops.recv.reset();
}

// Keeps the state alive while a posted wake-up of its timer loop is
// queued; dropped unrun (the context shut down), it only lets go.
class impl::TimerPoke {
 public:
  explicit TimerPoke(impl* c) noexcept : _c(c) {}
  // Handlers are moved about before they run. The source is emptied, so just the last holder gives
  // the POKE bit back.
  TimerPoke(TimerPoke&& o) noexcept : _c(std::exchange(o._c, nullptr)) {}
  TimerPoke& operator=(TimerPoke&&) = delete;
  // Giving the bit back may free the state, when neither references nor loops are left.
  ~TimerPoke() {
    if (_c) std::exchange(_c, nullptr)->loop_end(POKE);
  }
  void operator()() {
    // Taken out first, so that the destructor does not give the bit back a second time. The timer
    // is cancelled before loop_end, which may delete c.
    impl* c = std::exchange(_c, nullptr);
    c->cancel_timer();
    c->loop_end(POKE);
  }

 private:
  impl* _c;
};

// Turns a bare pointer into a reference only while another reference exists. The test and the
// increment are one exchange, so a count that has dropped to zero is not raised again.
impl* impl::lock_ref(impl* c) noexcept {
  std::uint32_t s = c->_state.load();
  do {
    if (s < REF) return nullptr;
  } while (!c->_state.compare_exchange_weak(s, s + REF));
  return c;
}

// Claims the given loop bits together or not at all: one bit already taken makes it return null.
// The winner must wrap the claim in a hold, whose end clears the bits through loop_end.
impl* impl::lock_rwt(std::uint32_t bits) noexcept {
  std::uint32_t s = _state.load();
  do {
    if (s & bits) return nullptr;
  } while (!_state.compare_exchange_weak(s, s | bits));
  return this;
}

// May run on another thread than the loops, so the whole decision is made on one snapshot of the
// word and made again when the exchange fails.
void impl::ref_dec(impl* c) noexcept {
  std::uint32_t s = c->_state.load();
  for (;;) {
    TULK_INVARIANT(s >= REF);
    std::uint32_t n = s - REF;
    bool poke = false;
    if (n < REF) {
      // No reference and no loop is left. The exchange must succeed before the delete, as a loop
      // may have been claimed since the word was read.
      if (!(n & LOOPS)) {
        if (c->_state.compare_exchange_weak(s, n)) {
          delete c;
          return;
        }
        continue;
      }
      // A loop still runs and frees the state when it ends; the timer loop
      // would wait for its next expiry, so it is woken now.
      n |= RELEASED;
      // LOOP_TIMER alone is not enough: the client's set-up claims that bit too, before there is a
      // timer to cancel. RELEASED in the old word means that a wake-up was already considered.
      if (!(s & RELEASED) && (n & TIMER_MADE) && (n & LOOP_TIMER)) {
        n |= POKE;
        poke = true;
      }
    }
    if (c->_state.compare_exchange_weak(s, n)) {
      // The timer is cancelled on the stream's executor, not on the thread that dropped the
      // reference. The POKE bit was set in the exchange above, before the post.
      if (poke) boost::asio::post(c->_stream->get_executor(), TimerPoke(c));
      return;
    }
  }
}

// The state may be deleted here, so a caller must not touch it afterwards unless it holds another
// bit or a reference.
void impl::loop_end(std::uint32_t bits) noexcept {
  std::uint32_t s = _state.load(), n;
  do {
    n = s & ~bits;
  } while (!_state.compare_exchange_weak(s, n));
  if (n < REF && !(n & LOOPS)) delete this;
}

// Ends the connection without calling back: the operations are destroyed, not completed. The first
// call does the clean-up; with _ops_live false, later ones just give up their bits.
void impl::abandon(std::uint32_t bits) noexcept {
  if (_ops_live) {
    _ops_live = false;
    _st0 = _st1 = ConnStErr;
    // The other loops' transfers end with errors and let go.
    do_close_impl();
    cancel_timer();
    // The bits being given up do not count as running. Another loop's transfer may still be using
    // its operation's memory, which destroy_ops then has to spare.
    const bool send_runs = (_state.load() & LOOP_SEND) && !(bits & LOOP_SEND);
    const bool recv_runs = (_state.load() & LOOP_RECV) && !(bits & LOOP_RECV);
    destroy_ops(send_runs, recv_runs && _reader_busy);
  }
  loop_end(bits);
}

// Closes the socket without a TLS shutdown. Transfers in flight then complete with an error, which
// is how the other loops learn of the end.
void impl::do_close_impl() noexcept {
  error_code ignored;
  _stream->lowest_layer().close(ignored);
}

// For completions that must not run on the caller's stack. The arguments are copied into the
// handler and it does not refer to this connection, which may be gone by the time it runs.
template <class Op, class... A>
void impl::post_complete(std::unique_ptr<Op>&& op, A... args) {
  boost::asio::post(_stream->get_executor(), [op = std::move(op), args...]() mutable {
    cb_wrapper_PRIV::complete(std::move(op), args...);
  });
}

// With post set, the callback runs later from the executor, as an API caller may not expect it
// inside its own call. In a completion handler it is called directly.
template <class Op, class... A>
void impl::finish(std::unique_ptr<Op>&& op, bool post, A... args) {
  if (post)
    post_complete(std::move(op), args...);
  else
    cb_wrapper_PRIV::complete(std::move(op), args...);
}

// ---------------------------------------------------------------------------
// Sending

void impl::do_send_req(std::unique_ptr<SendHdrOp>&& op) {
  TULK_INVARIANT(op && !_server);
  TULK_INVARIANT(_st1 == ConnStOk || _st1 == ConnStSd || _st1 == ConnStErr);
  // A request whose reply can no longer arrive is not sent either.
  if (_st1 == ConnStErr || _st0 == ConnStErr) return post_complete(std::move(op), sys_error(EBADF));
  if (op->marker_pos > MAX_HEADER) return post_complete(std::move(op), sys_error(EINVAL));
  // One request can be parked while the previous exchange is unfinished. check_if_done queues it
  // when that exchange ends, and recv_failed fails it if the connection dies first.
  if (_insts.st0 != ReqStInit || _insts.st1 != ReqStInit) {
    TULK_INVARIANT(!_ops.delayed_req);
    _ops.delayed_req = std::move(op);
    return;
  }
  queue_hdr(std::move(op));
}

void impl::do_send_res(std::unique_ptr<SendHdrOp>&& op) {
  TULK_INVARIANT(op && _server);
  TULK_INVARIANT(_st1 == ConnStOk || _st1 == ConnStSd || _st1 == ConnStErr);
  if (_st1 == ConnStErr) return post_complete(std::move(op), sys_error(EBADF));
  if (op->marker_pos > MAX_HEADER) return post_complete(std::move(op), sys_error(EINVAL));
  // One reply per request, and only after the request's header was delivered; its body may still
  // be coming in. After a receive error _insts.st0 is no longer a guide, hence the exception.
  TULK_INVARIANT(_insts.st1 == ReqStInit);
  TULK_INVARIANT(_st0 == ConnStErr || _insts.st0 >= ReqStOpen);
  queue_hdr(std::move(op));
}

void impl::do_write_str(std::unique_ptr<SendChkOp>&& op) {
  TULK_INVARIANT(op);
  if (_st1 == ConnStErr) return post_complete(std::move(op), sys_error(EBADF), std::size_t(0));
  // ReqStOpen is set when the header has been written, so the first piece must wait for the
  // header's callback.
  TULK_INVARIANT(_insts.st1 == ReqStOpen);
  op->chk_hdr[0] = wire::CHUNK_MORE;
  op->chk_hdr[1] = op->chk_hdr[2] = 0;
  // Set when the last piece is queued, not when it is written, so that the check above refuses a
  // further piece.
  if (op->last) _insts.st1 = ReqStLast;
  push_send(std::move(op));
  // If the send loop is already running, it finds the op in the queue when its current write ends.
  if (lock_rwt(LOOP_SEND)) send_next(SendHold(this));
}

// Callers have checked marker_pos against MAX_HEADER; otherwise there would be no marker block at
// this place to complete.
void impl::queue_hdr(std::unique_ptr<SendHdrOp>&& op) {
  auto* m = reinterpret_cast<unsigned char*>(op->hdr.buf.get()) + op->marker_pos;
  m[0] = wire::finalise(m[0]);
  m[1] = m[2] = 0;
  _insts.st1 = ReqStHdr;
  push_send(std::move(op));
  if (lock_rwt(LOOP_SEND)) send_next(SendHold(this));
}

void impl::push_send(std::unique_ptr<SendOp>&& op) noexcept {
  // Taken before the move, which empties op. The tail is a plain pointer into the chain that head
  // owns, and is null exactly when the queue is empty.
  SendOp* raw = op.get();
  if (_ops.tail)
    _ops.tail->next = std::move(op);
  else
    _ops.head = std::move(op);
  _ops.tail = raw;
}

std::unique_ptr<impl::SendOp> impl::pop_send() noexcept {
  std::unique_ptr<SendOp> op = std::move(_ops.head);
  if (op) {
    // Moving next out also unlinks the op, so chunk_written can queue the same op again.
    _ops.head = std::move(op->next);
    if (!_ops.head) _ops.tail = nullptr;
  }
  return op;
}

// Allocated at the first use and then reused. One buffer is enough because LOOP_SEND lets one
// write run at a time.
char* impl::send_frame() {
  if (!_send_frame) _send_frame = std::make_unique<char[]>(kFrameSize);
  return _send_frame.get();
}

// Starts the write of the next queued op and returns; the completion handler calls back in here.
// With the queue empty the claim ends, and the next op queued starts the loop anew.
void impl::send_next(SendHold&& h) {
  if (_st1 == ConnStErr) return write_failed(std::move(h), sys_error(EBADF));
  _ops.writing = pop_send();
  if (!_ops.writing) return h.end();
  SendOp& op = *_ops.writing;
  if (op.kind == 4) {
    auto& c = static_cast<SendChkOp&>(op);
    // An op longer than CHUNK_MAX takes several writes. One of two and a half times CHUNK_MAX goes
    // out in three, and just the third has the final bit, if last is set.
    c.cur = std::min(c.remaining, CHUNK_MAX);
    c.chk_hdr[0] = static_cast<unsigned char>(
        wire::CHUNK_MORE | (c.last && c.remaining <= CHUNK_MAX ? wire::CHUNK_FINAL_BIT : 0));
    // The field has 16 bits, so CHUNK_MAX must stay below 65536.
    wire::put_u16(c.chk_hdr + 3, static_cast<std::uint16_t>(c.cur));
    // TLS takes one buffer per write: two would be two records and two
    // syscalls.
    char* out = c.frame;
    if (!out) {
      out = send_frame();
      // An empty last chunk may come without data (null): memcpy must not
      // see it.
      if (c.cur) std::memcpy(out + wire::CHUNK_HDR_LEN, c.data, c.cur);
    }
    std::memcpy(out, c.chk_hdr, wire::CHUNK_HDR_LEN);
    boost::asio::async_write(*_stream, boost::asio::buffer(out, wire::CHUNK_HDR_LEN + c.cur),
                             [h = std::move(h)](const error_code& ec, std::size_t) mutable {
      impl* self = h.get();
      self->chunk_written(std::move(h), ec);
    });
    return;
  }
  auto& m = static_cast<SendHdrOp&>(op);
  // As they stand, these two buffers serve a header without body and a body too long for the
  // frame; the branches below replace them with a single range.
  std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(m.hdr.buf.get(), m.total),
                                                boost::asio::buffer(m.body)};
  if (m.opened) {
    // The first chunk of the streamed body follows the header in one record.
    char* out = send_frame();
    std::memcpy(out, m.hdr.buf.get(), m.total);
    auto* c = reinterpret_cast<unsigned char*>(out + m.total);
    c[0] = static_cast<unsigned char>(
        wire::CHUNK_MORE | (m.opening_last && !m.closed_apart ? wire::CHUNK_FINAL_BIT : 0));
    c[1] = c[2] = 0;
    wire::put_u16(c + 3, static_cast<std::uint16_t>(m.body.size()));
    // An empty first chunk (an empty history) has no data pointer.
    if (!m.body.empty()) std::memcpy(out + m.total + wire::CHUNK_HDR_LEN, m.body.data(), m.body.size());
    std::size_t n = m.total + wire::CHUNK_HDR_LEN + m.body.size();
    // A whole body "abc" leaves as header line, marker block, chunk header with length 3, "abc",
    // and a chunk header with length 0 and the final bit.
    if (m.closed_apart) {
      auto* z = reinterpret_cast<unsigned char*>(out + n);
      z[0] = wire::CHUNK_MORE | wire::CHUNK_FINAL_BIT;
      z[1] = z[2] = z[3] = z[4] = 0;
      n += wire::CHUNK_HDR_LEN;
    }
    bufs = {boost::asio::buffer(out, n), boost::asio::const_buffer()};
  } else if (!m.body.empty() && m.total + m.body.size() <= kFrameSize) {
    // A short body goes out in the header's TLS record.
    char* out = send_frame();
    std::memcpy(out, m.hdr.buf.get(), m.total);
    std::memcpy(out + m.total, m.body.data(), m.body.size());
    bufs = {boost::asio::buffer(out, m.total + m.body.size()), boost::asio::const_buffer()};
  }
  boost::asio::async_write(*_stream, bufs, [h = std::move(h)](const error_code& ec, std::size_t) mutable {
    impl* self = h.get();
    self->hdr_written(std::move(h), ec);
  });
}

void impl::hdr_written(SendHold&& h, const error_code& ec) {
  if (ec) return write_failed(std::move(h), ec);
  // Taken out of _ops.writing now, because send_next below puts the next op there.
  std::unique_ptr<SendHdrOp> op(static_cast<SendHdrOp*>(_ops.writing.release()));
  sent_some();
  // A streamed body keeps the direction open for do_write_str, unless its last chunk went out with
  // the header.
  _insts.st1 = op->kind == 2 && !(op->opened && op->opening_last) ? ReqStOpen : ReqStDone;
  // The last use of this before the hold ends: the op's callback may drop
  // the last reference.
  if (_insts.st1 == ReqStDone && _close_after_reply) abort_conn(_close_after_reply);
  // Comes before send_next: a parked request that it queues cannot claim the send loop, which is
  // held here, and is picked up by send_next. The op's callback comes last.
  check_if_done();
  send_next(std::move(h));
  cb_wrapper_PRIV::complete(std::move(op), error_code());
}

void impl::chunk_written(SendHold&& h, const error_code& ec) {
  if (ec) return write_failed(std::move(h), ec);
  auto* c = static_cast<SendChkOp*>(_ops.writing.get());
  sent_some();
  // One op may come through here several times; written adds up its pieces and is what the
  // callback reports.
  c->written += c->cur;
  c->data += c->cur;
  c->remaining -= c->cur;
  c->cur = 0;
  if (c->remaining > 0) {
    // Other queued ops may go first; the callback waits for the last byte.
    push_send(std::move(_ops.writing));
    return send_next(std::move(h));
  }
  std::unique_ptr<SendChkOp> op(static_cast<SendChkOp*>(_ops.writing.release()));
  if (op->last) {
    _insts.st1 = ReqStDone;
    if (_close_after_reply) abort_conn(_close_after_reply);
    check_if_done();
  }
  send_next(std::move(h));
  // Read before op is moved into the call, as the order in which arguments are evaluated is not
  // fixed.
  const std::size_t n = op->written;
  cb_wrapper_PRIV::complete(std::move(op), error_code(), n);
}

void impl::write_failed(SendHold&& h, error_code ec) {
  // Once the connection was closed on purpose, a failing write is only the consequence; the
  // operations get the first reason.
  if (_close_reason) ec = _close_reason;
  _st1 = ConnStErr;
  if (!_close_reason) _close_reason = ec;
  // A peer that cannot take a reply gets no further request either: the
  // receive side ends too, so that the receivers parked for the next
  // request, and with them the connection, are freed.
  do_close_impl();
  cancel_timer();
  // The claim succeeds only when no receive loop runs. A running one sees its read fail on the
  // closed socket and completes its operations itself.
  if (_st0 != ConnStErr && lock_rwt(LOOP_RECV)) recv_failed(RecvHold(this), ec, true);
  // Every op of the queue fails too: they may hold references to this
  // connection, which would otherwise never be freed.
  std::unique_ptr<SendOp> failed = std::move(_ops.writing);
  // Both lists are moved to locals before the first callback runs, so nothing a callback does can
  // change what is being walked.
  std::unique_ptr<SendOp> rest = std::move(_ops.head);
  _ops.tail = nullptr;
  // With A being written and B and C queued, they fail in the order A, B, C. If nothing was being
  // written, the first round only takes the head of the queue.
  for (;;) {
    if (failed) {
      if (failed->kind == 4) {
        std::unique_ptr<SendChkOp> c(static_cast<SendChkOp*>(failed.release()));
        // Tells the caller how much of the body was written before the failure.
        const std::size_t n = c->written;
        cb_wrapper_PRIV::complete(std::move(c), ec, n);
      } else {
        cb_wrapper_PRIV::complete(std::unique_ptr<SendHdrOp>(static_cast<SendHdrOp*>(failed.release())), ec);
      }
    }
    if (!rest) break;
    failed = std::move(rest);
    rest = std::move(failed->next);
  }
  // Ended last: the hold keeps the state alive while the callbacks above drop their references.
  h.end();
}

void impl::heartbeat() {
  // A busy send loop needs no heartbeat, as its write is already traffic.
  if (_st0 == ConnStOk && _st1 == ConnStOk && lock_rwt(LOOP_SEND)) heartbeat_impl(SendHold(this));
}

void impl::heartbeat_impl(SendHold&& h) {
  // Static because the write still reads it after this function has returned. A lone LF is an
  // empty line, which the receive loop skips.
  static const char lf = '\n';
  std::fputs("heartbeat\n", stderr);
  boost::asio::async_write(*_stream, boost::asio::buffer(&lf, 1),
                           [h = std::move(h)](const error_code& ec, std::size_t) mutable {
                             impl* self = h.get();
                             if (ec)
                               self->write_failed(std::move(h), ec);
                             else
                               self->send_next(std::move(h));
                           });
}

// Ends the exchange once both directions are done, and starts what was parked for the next. It is
// called after each step that may finish a direction.
void impl::check_if_done() {
  if (_insts.st0 != ReqStDone || _insts.st1 != ReqStDone) return;
  // Reset first: queue_hdr and the receive loop below set the states of the new exchange.
  _insts.st0 = _insts.st1 = ReqStInit;
  if (_ops.delayed_recv) {
    TULK_INVARIANT(!_ops.recv);
    _ops.recv = std::move(_ops.delayed_recv);
    _insts.st0 = ReqStHdr;
  } else if (_ops.recv) {
    _insts.st0 = ReqStHdr;
  }
  // When called from inside the receive loop the claim fails, and that loop goes on by itself.
  // Otherwise the loop starts here, with callbacks posted because an API call may be on the stack.
  if (_st0 == ConnStOk && lock_rwt(LOOP_RECV)) do_recv_impl(RecvHold(this), true);
  if (_ops.delayed_req) {
    if (_st1 == ConnStErr || _st0 == ConnStErr)
      post_complete(std::move(_ops.delayed_req), sys_error(EBADF));
    else
      queue_hdr(std::move(_ops.delayed_req));
  }
}

// ---------------------------------------------------------------------------
// Receiving

void impl::do_recv_req(std::unique_ptr<RecvHdrOp>&& op) {
  TULK_INVARIANT(op && _server);
  if (_st0 == ConnStErr) return post_complete(std::move(op), sys_error(EBADF), _null_hdr);
  TULK_INVARIANT(_st0 == ConnStOk && !_ops.recv);
  // A receiver that comes before the current exchange is over waits in delayed_recv; there is room
  // for one.
  if (_insts.st0 != ReqStInit || _insts.st1 != ReqStInit) {
    TULK_INVARIANT(!_ops.delayed_recv);
    _ops.delayed_recv = std::move(op);
    return;
  }
  _ops.recv = std::move(op);
  _insts.st0 = ReqStHdr;
  // A loop that had stopped in RsDeliver, with a header already decoded, goes on from there and
  // delivers it.
  if (lock_rwt(LOOP_RECV)) do_recv_impl(RecvHold(this), true);
}

void impl::do_recv_reply(std::unique_ptr<RecvHdrOp>&& op) {
  TULK_INVARIANT(op && !_server);
  if (_st0 == ConnStErr) return post_complete(std::move(op), sys_error(EBADF), _null_hdr);
  TULK_INVARIANT(_st0 == ConnStOk && !_ops.reply);
  // The request's header must have been written before its reply is awaited, but its body may
  // still be going out.
  TULK_INVARIANT(_insts.st1 >= ReqStOpen && _insts.st0 == ReqStInit);
  _ops.reply = std::move(op);
  _insts.st0 = ReqStHdr;
  if (lock_rwt(LOOP_RECV)) do_recv_impl(RecvHold(this), true);
}

void impl::do_read_str(std::unique_ptr<ReadStrOp>&& op) {
  TULK_INVARIANT(op);
  if (_st0 == ConnStErr) return post_complete(std::move(op), sys_error(EBADF), std::size_t(0));
  TULK_INVARIANT(_st0 == ConnStOk && !_ops.read);
  // A message without a body and a body already read to its end look the same here: end of file
  // with 0 bytes.
  if (!_body_open) return post_complete(std::move(op), error_code(boost::asio::error::eof), std::size_t(0));
  _ops.read = std::move(op);
  if (lock_rwt(LOOP_RECV)) do_recv_impl(RecvHold(this), true);
}

// Takes whatever arrives, up to max and the room left in the buffer, and then goes on in state
// next. Bytes beyond the current frame stay buffered for the following states.
void impl::read_some(RecvHold&& h, std::size_t max, std::uint8_t next) {
  max = std::min<std::size_t>(max, RECV_BUF - _recv_off);
  _reading = true;
  // Starts the silence clock for this read; watch_reply then moves a client's timer if it would
  // fire too late.
  _last_rx = steady::now();
  if (!_server) watch_reply();
  _stream->async_read_some(boost::asio::buffer(_recv_buf + _recv_off, max),
                           [h = std::move(h), next](const error_code& ec, std::size_t n) mutable {
                             impl* self = h.get();
                             self->_reading = false;
                             // A read may still succeed after the connection was aborted; its
                             // bytes are dropped and the operations fail.
                             if (ec || self->_st0 == ConnStErr)
                               return self->recv_failed(std::move(h), ec ? ec : sys_error(EBADF), false);
                             self->_recv_off += static_cast<std::uint32_t>(n);
                             // A read of 0 bytes leaves the state as it was, so the same step runs
                             // again.
                             if (n) self->_rs = next;
                             self->do_recv_impl(std::move(h), false);
                           });
}

// Reads exactly n bytes, either behind the buffered ones or, with into_reader, straight into the
// memory of the waiting reader. _reader_busy tells abandon that this memory is in use.
void impl::read_exactly(RecvHold&& h, char* to, std::size_t n, std::uint8_t next, bool into_reader) {
  _reading = true;
  _reader_busy = into_reader;
  _last_rx = steady::now();
  if (!_server) watch_reply();
  // A client waiting for a long body sees each piece as progress; the
  // server's idle watch counts from the read's start, as it always has.
  const auto progress = [this](const error_code& ec, std::size_t got) {
    if (!_server) _last_rx = steady::now();
    return boost::asio::transfer_all()(ec, got);
  };
  boost::asio::async_read(*_stream, boost::asio::buffer(to, n), progress,
                          [h = std::move(h), next, into_reader](const error_code& ec, std::size_t got) mutable {
                            impl* self = h.get();
                            self->_reading = self->_reader_busy = false;
                            if (ec || self->_st0 == ConnStErr)
                              return self->recv_failed(std::move(h), ec ? ec : sys_error(EBADF), false);
                            if (into_reader) {
                              self->_ops.read->got += got;
                              self->_left = static_cast<std::uint16_t>(self->_left - got);
                            } else {
                              self->_recv_off += static_cast<std::uint32_t>(got);
                            }
                            self->_rs = next;
                            self->do_recv_impl(std::move(h), false);
                          });
}

// Runs the state machine until a read is started, a callback is posted or the claim ends; _rs
// keeps the place for the next entry. in_api says that an API caller may be on the stack, so
// callbacks must be posted.
void impl::do_recv_impl(RecvHold&& h, bool in_api) {
  if (_st0 == ConnStErr) return recv_failed(std::move(h), sys_error(EBADF), in_api);
  for (;;) {
    switch (_rs) {
      case RsStart:
        _recv_start = _recv_off = 0;
        _rs = RsFrame;
        break;

      case RsFrame:
        return read_some(std::move(h), MAX_HEADER, RsFrameStart);

      case RsFrameStart: {
        const auto b = static_cast<unsigned char>(_recv_buf[_recv_start]);
        // The first byte tells the frames apart: below 0x80 is the text of a header line, 0x80 to
        // 0xBF a chunk, and anything above is refused.
        if (b < 0x80) {
          _star = b == '*';
          _line_start = _line_scan = _recv_start + (_star ? 1 : 0);
          _rs = RsLine;
          break;
        }
        if (b < 0xC0) {
          if (!_expect_chunks) return protocol_failure(std::move(h), "chunk outside a streamed body", in_api);
          const std::size_t have = _recv_off - _recv_start;
          // If 2 bytes of the chunk header are buffered, the remaining CHUNK_HDR_LEN - 2 are read
          // behind them; reading more than that is left to later steps.
          if (have < wire::CHUNK_HDR_LEN)
            return read_exactly(std::move(h), _recv_buf + _recv_off, wire::CHUNK_HDR_LEN - have, RsChunk, false);
          _rs = RsChunk;
          break;
        }
        char what[40];
        std::snprintf(what, sizeof what, "unknown frame byte %02x", b);
        return protocol_failure(std::move(h), what, in_api);
      }

      case RsLine: {
        // On false the hold has been spent and the state may be gone, so nothing more is touched.
        if (!find_line(h, in_api, _line_scan)) return;
        if (_rs == RsLine) {
          // No LF yet: read more of the line; only new bytes are searched.
          const std::size_t have = _recv_off - _line_start;
          _line_scan = _recv_off;
          // Never asks for 0 bytes: find_line has already refused an unfinished line of MAX_HEADER
          // bytes.
          return read_some(std::move(h), MAX_HEADER - have, RsLine);
        }
        break;
      }

      case RsLineDone:
        // Tested before _expect_chunks, so that a heartbeat may arrive between two chunks of a
        // body.
        if (_recv_hdr.len == 0) {
          // A heartbeat.
          std::fputs("empty line\n", stderr);
          _rs = RsCompact;
          break;
        }
        if (_expect_chunks) return protocol_failure(std::move(h), "header line inside a streamed body", in_api);
        // The read that brought the LF has often brought the marker block too, at least in part.
        _rs = _recv_off > _recv_start ? RsMark : RsMarkRead;
        break;

      case RsMarkRead:
        return read_some(std::move(h), MAX_HEADER, RsMark);

      case RsMark: {
        const auto m = static_cast<unsigned char>(_recv_buf[_recv_start]);
        if (!(m & 0x80)) {
          char what[40];
          std::snprintf(what, sizeof what, "unknown char %02x", m);
          return protocol_failure(std::move(h), what, in_api);
        }
        std::size_t need;
        std::uint8_t next;
        // The type is in bits 4 to 6: 0xA0 & 0x70 is 0x20, a short body. Two type bits at once, as
        // in 0x60, match no case and are refused.
        switch (m & 0x70) {
          case 0x40: need = wire::MARK_NONE_LEN, next = RsNoBody; break;
          case 0x20: need = wire::MARK_SHORT_LEN, next = RsShort; break;
          case 0x10: need = wire::MARK_STREAM_LEN, next = RsStream; break;
          default: return protocol_failure(std::move(h), "unknown type", in_api);
        }
        const std::size_t have = _recv_off - _recv_start;
        if (have < need) return read_exactly(std::move(h), _recv_buf + _recv_off, need - have, next, false);
        _rs = next;
        break;
      }

      case RsNoBody:
        _frame = frame_info{};
        _has_body = false;
        _recv_start += wire::MARK_NONE_LEN;
        _rs = RsDeliver;
        _rs_next = RsIdle;
        break;

      case RsShort: {
        const auto* p = reinterpret_cast<const unsigned char*>(_recv_buf + _recv_start);
        const std::uint16_t len = wire::get_u16(p + 5);
        _frame = frame_info{1, wire::get_u16(p + 3), len, len};
        // A short body is treated as a single final chunk of len bytes, so RsBody and body_step
        // serve both kinds of body.
        _left = len;
        _final = true;
        _has_body = len != 0;
        _recv_start += wire::MARK_SHORT_LEN;
        _rs = RsDeliver;
        // With length 0 there is no body state to enter; a later do_read_str gets end of file at
        // once.
        _rs_next = len ? RsBody : RsIdle;
        break;
      }

      case RsStream: {
        const auto* p = reinterpret_cast<const unsigned char*>(_recv_buf + _recv_start);
        _frame = frame_info{1, wire::get_u16(p + 3), 0, wire::get_u64(p + 5)};
        // No chunk has been seen yet. After the delivery the loop idles until a reader comes, and
        // then takes the first chunk header as a new frame.
        _left = 0;
        _final = false;
        _has_body = true;
        _expect_chunks = true;
        _recv_start += wire::MARK_STREAM_LEN;
        _rs = RsDeliver;
        _rs_next = RsIdle;
        break;
      }

      case RsDeliver:
        if (!do_recv_impl_get_op(h, in_api)) return;
        break;

      case RsBody: {
        // The state stays RsBody, so do_read_str resumes in the middle of the chunk.
        if (!_ops.read) return h.end();
        ReadStrOp& r = *_ops.read;
        // With 1000 bytes left in the chunk, a reader holding 4000 of 4096 and 30 bytes buffered,
        // want is 96: 30 are copied and 66 are read straight into the reader, leaving 904 of the
        // chunk.
        const std::size_t want = std::min<std::size_t>(_left, r.cap - r.got);
        const std::size_t have = std::min<std::size_t>(want, _recv_off - _recv_start);
        std::memcpy(r.out + r.got, _recv_buf + _recv_start, have);
        _recv_start += static_cast<std::uint32_t>(have);
        r.got += have;
        _left = static_cast<std::uint16_t>(_left - have);
        if (want > have) return read_exactly(std::move(h), r.out + r.got, want - have, RsBodyDone, true);
        _rs = RsBodyDone;
        break;
      }

      case RsBodyDone:
        if (!body_step(h, in_api)) return;
        break;

      case RsChunk: {
        const auto* p = reinterpret_cast<const unsigned char*>(_recv_buf + _recv_start);
        _left = wire::get_u16(p + 3);
        _final = p[0] & wire::CHUNK_FINAL_BIT;
        // From here a header line is allowed again, as no further chunk belongs to this body.
        if (_final) _expect_chunks = false;
        _recv_start += wire::CHUNK_HDR_LEN;
        _rs = RsBody;
        break;
      }

      case RsCompact:
        // An empty buffer starts over at 0. Otherwise the unread bytes move to the front only when
        // fewer than 1024 bytes remain from _recv_start to the end, which saves a move per frame.
        if (_recv_start == _recv_off) {
          _recv_start = _recv_off = 0;
        } else if (_recv_start + 1024 > RECV_BUF) {
          std::memmove(_recv_buf, _recv_buf + _recv_start, _recv_off - _recv_start);
          _recv_off -= _recv_start;
          _recv_start = 0;
        }
        _rs = _recv_off > _recv_start ? RsFrameStart : RsFrame;
        break;

      case RsIdle:
        // A waiting operation is a reason to read the next frame. Without one the loop ends and
        // the bytes already buffered stay for later.
        if (_ops.recv || _ops.reply || _ops.read) {
          _rs = RsCompact;
          break;
        }
        return h.end();

      default:
        TULK_INVARIANT(!"unknown receive state");
    }
  }
}

// Returns false only after a failure that has used up the hold. True has two meanings, told apart
// by _rs: RsLineDone for a parsed line, unchanged RsLine when more must be read.
bool impl::find_line(RecvHold& h, bool in_api, std::size_t from) {
  const char* lf = static_cast<const char*>(std::memchr(_recv_buf + from, '\n', _recv_off - from));
  if (!lf) {
    if (_recv_off - _line_start >= MAX_HEADER) {
      protocol_failure(std::move(h), "line too long", in_api);
      return false;
    }
    return true;  // RsLine reads more
  }
  char* end = _recv_buf + (lf - _recv_buf);
  *end = '\0';
  if (!_recv_hdr.parse(_recv_buf + _line_start, end)) {
    protocol_failure(std::move(h), "fail to parse", in_api);
    return false;
  }
  _recv_start = static_cast<std::uint32_t>(end + 1 - _recv_buf);
  _rs = RsLineDone;
  return true;
}

// Hands the decoded header to the waiting receiver. False means that the hold is gone, because the
// line was refused, nobody waits or the callback was posted.
bool impl::do_recv_impl_get_op(RecvHold& h, bool in_api) {
  if (_star) {
    // The '*' prefix is reserved; no sender of this system writes it.
    protocol_failure(std::move(h), "reserved line prefix", in_api);
    return false;
  }
  std::unique_ptr<RecvHdrOp>& slot = _server ? _ops.recv : _ops.reply;
  if (!slot) {
    // _rs stays RsDeliver, so the header is kept and delivered when the next receiver arrives.
    h.end();  // waits here for a receiver
    return false;
  }
  _last = _frame;
  // The states are brought up to date before the callback runs, so that it can start reading the
  // body or the next step of the exchange.
  _insts.st0 = _has_body ? ReqStOpen : ReqStDone;
  _body_open = _has_body;
  check_if_done();
  std::unique_ptr<RecvHdrOp> op = std::move(slot);
  _rs = _rs_next;
  if (in_api) {
    // The hold travels with the posted callback. The loop stays claimed until then, so no new read
    // can overwrite the header the callback is given.
    boost::asio::post(_stream->get_executor(), [h = std::move(h), op = std::move(op)]() mutable {
      impl* self = h.get();
      cb_wrapper_PRIV::complete(std::move(op), error_code(), static_cast<const msg_hdr_in&>(self->_recv_hdr));
      self->do_recv_impl(std::move(h), false);
    });
    return false;
  }
  cb_wrapper_PRIV::complete(std::move(op), error_code(), static_cast<const msg_hdr_in&>(_recv_hdr));
  return true;
}

// Decides what follows a piece of body. The reader completes when it is full or the body has
// ended; otherwise it stays in place and the next chunk continues to fill it.
bool impl::body_step(RecvHold& h, bool in_api) {
  ReadStrOp& r = *_ops.read;
  error_code ec;
  if (_left > 0) {
    _rs = RsBody;  // the reader is full; the chunk goes on for the next one
  } else if (r.got < r.cap && !_final) {
    _rs = RsCompact;  // the next chunk goes on filling this reader
    return true;
  } else {
    if (_final) {
      // The reader gets its last bytes and end of file in the same call: 10 bytes of a final chunk
      // into a larger buffer complete with eof and n = 10.
      _body_open = false;
      _insts.st0 = ReqStDone;
      check_if_done();
      ec = boost::asio::error::eof;
    }
    _rs = RsIdle;
  }
  std::unique_ptr<ReadStrOp> op = std::move(_ops.read);
  const std::size_t n = op->got;
  if (in_api) {
    boost::asio::post(_stream->get_executor(), [h = std::move(h), op = std::move(op), ec, n]() mutable {
      impl* self = h.get();
      cb_wrapper_PRIV::complete(std::move(op), ec, n);
      self->do_recv_impl(std::move(h), false);
    });
    return false;
  }
  cb_wrapper_PRIV::complete(std::move(op), ec, n);
  return true;
}

void impl::recv_failed(RecvHold&& h, error_code ec, bool in_api) {
  if (_close_reason) ec = _close_reason;
  _st0 = ConnStErr;
  _body_open = false;
  cancel_timer();
  // A reset is the peer's close too: a peer that closes with unread bytes
  // (TLS session tickets, for one) resets the stream.
  const bool peer_closed = ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
                           ec == boost::asio::error::connection_reset;
  // A receiver waiting for the next header sees a peer's close, in whichever form, as an ordinary
  // end of file.
  const error_code hdr_ec = peer_closed ? error_code(boost::asio::error::eof) : ec;
  // Everything is moved out before the first callback, so that operations started from a callback
  // meet the error state and not a half-emptied set.
  std::unique_ptr<RecvHdrOp> recv = std::move(_ops.recv);
  std::unique_ptr<RecvHdrOp> parked = std::move(_ops.delayed_recv);
  std::unique_ptr<ReadStrOp> read = std::move(_ops.read);
  std::unique_ptr<RecvHdrOp> reply = std::move(_ops.reply);
  std::unique_ptr<SendHdrOp> req = std::move(_ops.delayed_req);
  if (recv) _insts.st0 = ReqStInit;
  if (recv) finish(std::move(recv), in_api, hdr_ec, _null_hdr);
  if (parked) finish(std::move(parked), in_api, hdr_ec, _null_hdr);
  if (read) {
    const std::size_t n = read->got;
    // Inside a body the same close means that data is missing, so the reader gets stream_truncated
    // together with the count of bytes it has.
    finish(std::move(read), in_api, peer_closed ? error_code(boost::asio::ssl::error::stream_truncated) : ec, n);
  }
  if (reply) finish(std::move(reply), in_api, ec, _null_hdr);
  // The parked request fails as well, since its reply could no longer be received.
  if (req) finish(std::move(req), in_api, ec);
  h.end();
}

void impl::protocol_failure(RecvHold&& h, const std::string& what, bool in_api) {
  print("connection: peer broke the protocol (", what, "); closing");
  // Set before the socket is closed, so that a write failing because of the close reports this
  // reason and not its own.
  _close_reason = protocol_error();
  _st1 = ConnStErr;
  do_close_impl();
  recv_failed(std::move(h), _close_reason, in_api);
}

void impl::do_close_conn(const error_code& ec) {
  // Once both directions have failed, the first reason stands.
  if (_st0 == ConnStErr && _st1 == ConnStErr) return;
  abort_conn(ec);
}

void impl::close_after_reply(const error_code& ec) {
  TULK_INVARIANT(_server && ec);
  // A reply that is fully written leaves nothing to wait for. Otherwise the reason is stored, and
  // hdr_written or chunk_written closes after the reply's last byte.
  if (_insts.st1 == ReqStDone || _st1 == ConnStErr) return do_close_conn(ec);
  _close_after_reply = ec;
}

void impl::abort_conn(const error_code& ec) {
  // Stored first: a read in flight fails with the socket's own error, and recv_failed replaces
  // that with this reason.
  _close_reason = ec;
  _st1 = ConnStErr;
  cancel_timer();
  do_close_impl();
  // A read in flight fails and completes the waiting side; without one,
  // the parked operations are completed here.
  if (lock_rwt(LOOP_RECV)) recv_failed(RecvHold(this), ec, true);
}

// ---------------------------------------------------------------------------
// Timer loop

void impl::start_timer() {
  TULK_INVARIANT(!_timer);
  _timer.emplace(_stream->get_executor());
  // Set after the timer exists, because ref_dec takes the bit as leave to post a cancel.
  _state.fetch_or(TIMER_MADE);
  _last_rx = steady::now();
  _next_beat = saturating_add(_last_rx, timing::heartbeat_interval());
  if (lock_rwt(LOOP_TIMER)) keep_heartbeat(TimerHold(this));
}

// Without a read in flight there is nothing to time out, and the latest possible time lets the
// heartbeat win the minimum in keep_heartbeat.
steady::time_point impl::reply_deadline() const noexcept {
  return _reading ? saturating_add(_last_rx, timing::read_timeout()) : steady::time_point::max();
}

void impl::keep_heartbeat(TimerHold&& h) {
  const auto now = steady::now();
  // For a client with the defaults, a read started now gives min(96 s, 60 s), so the timer wakes
  // at 60 s. A server sends no heartbeats and only watches for silence.
  if (_server)
    _timer->expires_at(saturating_add(_reading ? _last_rx : now, timing::idle_limit()));
  else
    _timer->expires_at(std::min(_next_beat, reply_deadline()));
  _timer->async_wait([h = std::move(h)](const error_code& ec) mutable {
    impl* self = h.get();
    self->timer_fired(std::move(h), ec);
  });
}

void impl::sent_some() noexcept {
  // A request still going out is progress of the exchange: its reply may
  // be awaited before the last byte has left.
  if (!_server) _last_rx = steady::now();
}

void impl::watch_reply() noexcept {
  // The timer waits for the next heartbeat; a reply wait that must end
  // sooner moves it.
  if (!_timer || _rearm || !(_state.load() & LOOP_TIMER)) return;
  // A timer that fires earlier than needed is left alone: timer_fired works the deadline out
  // again.
  if (_timer->expiry() <= reply_deadline()) return;
  // Marks the cancel as a request for a new expiry, so that timer_fired does not take it for the
  // end of the loop. It also prevents a second cancel before the first is handled.
  _rearm = true;
  _timer->cancel();
}

// Wakes on expiry and on a cancel alike, and decides from the current state whether to end, close
// the connection or wait again.
void impl::timer_fired(TimerHold&& h, const error_code& ec) {
  const bool rearm = std::exchange(_rearm, false);
  if (_st0 != ConnStOk || _st1 != ConnStOk) return h.end();
  const bool released = _state.load() & RELEASED;
  if (_server) {
    // A released end still guards a read in flight against a silent peer.
    if (!_reading && (released || ec)) return h.end();
    if (_reading && steady::now() - _last_rx >= timing::idle_limit()) {
      print("connection: nothing heard from the peer for ", timing::idle_limit().count(), " ms; closing");
      abort_conn(sys_error(ETIMEDOUT));
      return h.end();
    }
    return keep_heartbeat(std::move(h));
  }
  // A cancel that did not come from watch_reply ends a client's timer loop, and so does the loss
  // of the last reference.
  if ((ec && !rearm) || released) return h.end();
  const auto now = steady::now();
  // The deadline follows the progress made: with a 60 s limit and bytes of a long body at 50 s, a
  // wake-up at 60 s finds the deadline at 110 s and goes on.
  if (_reading && now >= reply_deadline()) {
    print("connection: the reply made no progress for ", timing::read_timeout().count(), " ms; closing");
    abort_conn(sys_error(ETIMEDOUT));
    return h.end();
  }
  if (now >= _next_beat) {
    // If the send loop is busy the beat is skipped, but the next one is still scheduled a full
    // interval from now.
    if (lock_rwt(LOOP_SEND)) heartbeat_impl(SendHold(this));
    _next_beat = saturating_add(now, timing::heartbeat_interval());
  }
  keep_heartbeat(std::move(h));
}

void impl::cancel_timer() noexcept {
  if (_timer) _timer->cancel();
}

// ---------------------------------------------------------------------------
// Client set-up

void impl::do_connect_cli(const boost::asio::ip::tcp::endpoint& ep, std::unique_ptr<ConnOp>&& op) {
  TULK_INVARIANT(op && _st1 == ConnStPreCon && !_ops.conn);
  // Claims the three loops for the set-up, so that none of them can start on an unfinished stream.
  // The claim has an effect, so the macro must evaluate its argument in every build.
  TULK_INVARIANT(lock_rwt(LOOP_RECV | LOOP_SEND | LOOP_TIMER) != nullptr);
  SetupHold h(this);
  _ops.conn = std::move(op);
  auto done = [](SetupHold&& h, const error_code& ec) {
    impl* self = h.get();
    if (ec) {
      // A fresh socket for the next endpoint, which may be of another family.
      self->do_close_impl();
      self->_st1 = ConnStPreCon;
    } else {
      self->_st1 = ConnStPreHs;
      self->no_delay();
    }
    // The callback is taken out and the claim ended before the call: the callback may start the
    // handshake or another connect, which must claim the same bits.
    std::unique_ptr<ConnOp> cb = std::move(self->_ops.conn);
    h.end();
    cb_wrapper_PRIV::complete(std::move(cb), ec);
  };
  auto& sock = _stream->lowest_layer();
  if (!sock.is_open()) {
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      // Posted, so that the callback does not run inside do_connect_cli even when the socket
      // cannot be opened.
      boost::asio::post(_stream->get_executor(), [h = std::move(h), ec, done]() mutable { done(std::move(h), ec); });
      return;
    }
  }
  sock.async_connect(ep, [h = std::move(h), done](const error_code& ec) mutable { done(std::move(h), ec); });
}

void impl::do_handshake_cli(std::unique_ptr<CliHsOp>&& op) {
  TULK_INVARIANT(op && _st1 == ConnStPreHs && !_ops.hs);
  TULK_INVARIANT(lock_rwt(LOOP_RECV | LOOP_SEND | LOOP_TIMER) != nullptr);
  SetupHold h(this);
  _ops.hs = std::move(op);
  SSL* ssl = _stream->native_handle();
  // ALPN lists are length-prefixed: 8 is the length of the name that follows.
  static const unsigned char protos[] = {8, 't', 'u', 'l', 'k', '/', '1', '.', '1'};
  error_code ec;
  // Without a host name there is nothing to check the certificate against, so the handshake is not
  // started. Note that SSL_set_alpn_protos returns 0 on success, unlike its neighbours here.
  if (_host.empty()) {
    ec = sys_error(EDESTADDRREQ);
  } else if (SSL_set_alpn_protos(ssl, protos, sizeof protos) != 0 ||
             SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) {
    ec = sys_error(ENOMEM);
  } else {
    // The server is verified before anything, a password above all, is sent.
    _stream->set_verify_mode(boost::asio::ssl::verify_peer);
    error_code not_ip;
    // Parsed only to tell an address from a name. An address is matched against the certificate's
    // IP entries and sent without SNI, which carries host names.
    boost::asio::ip::make_address(_host, not_ip);
    bool ok;
    if (!not_ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _host.c_str()) == 1;
    } else {
      // A wildcard must stand for a whole label; one that covers part of a label does not match.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl, _host.c_str()) == 1 && SSL_set1_host(ssl, _host.c_str()) == 1;
    }
    if (!ok) ec = sys_error(EINVAL);
  }
  if (ec) {
    // The claim travels with the posted failure and keeps the state alive until hs_fail has run.
    boost::asio::post(_stream->get_executor(), [h = std::move(h), ec]() mutable {
      impl* self = h.get();
      self->hs_fail(std::move(h), ec);
    });
    return;
  }
  _stream->async_handshake(boost::asio::ssl::stream_base::client, [h = std::move(h)](const error_code& ec) mutable {
    impl* self = h.get();
    self->hs_done(std::move(h), ec);
  });
}

void impl::hs_done(SetupHold&& h, const error_code& ec) {
  if (ec) return hs_fail(std::move(h), ec);
  const unsigned char* sel = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(_stream->native_handle(), &sel, &len);
  print("alpn: ", len);
  // The name is not null-terminated, so length and bytes are compared. If the server chose none,
  // len is 0 and sel is not read.
  if (len != 8 || std::memcmp(sel, "tulk/1.1", 8) != 0) return hs_fail(std::move(h), sys_error(ENOPROTOOPT));
  // The server sends no greeting: the handshake's header is made up here
  // and reads as protocol version 0 with an empty banner.
  _recv_off = 0;
  // Copies five characters and the null. The parser gets "x 0:", from the byte after the '*' up to
  // the null; RsStart later discards these bytes.
  std::memcpy(_recv_buf, "*x 0:", 6);
  if (!_recv_hdr.parse(_recv_buf + 1, _recv_buf + 5)) return hs_fail(std::move(h), sys_error(ECANCELED));
  _recv_off = 5;
  _st0 = _st1 = ConnStOk;
  _server = false;
  _rs = RsStart;
  std::unique_ptr<CliHsOp> op = std::move(_ops.hs);
  if (_state.load() & RELEASED) {
    // Nobody holds the connection any more: no heartbeat; the header must
    // be read before the claim ends and frees the state.
    cb_wrapper_PRIV::complete(std::move(op), error_code(), static_cast<const msg_hdr_in&>(_recv_hdr));
    return h.end();
  }
  // The claim's timer bit becomes the heartbeat loop's, which keeps the
  // state alive while the callback runs.
  _timer.emplace(_stream->get_executor());
  _state.fetch_or(TIMER_MADE);
  _next_beat = saturating_add(steady::now(), timing::heartbeat_interval());
  // release() gives up the pointer without clearing bits, so LOOP_TIMER passes to th and only the
  // other two end here. The callback can then start sending and receiving at once.
  TimerHold th(h.release());
  loop_end(LOOP_RECV | LOOP_SEND);
  keep_heartbeat(std::move(th));
  cb_wrapper_PRIV::complete(std::move(op), error_code(), static_cast<const msg_hdr_in&>(_recv_hdr));
}

void impl::hs_fail(SetupHold&& h, const error_code& ec) {
  // Both directions are marked failed, so a failed handshake cannot be repeated on this
  // connection.
  _st0 = _st1 = ConnStErr;
  std::unique_ptr<CliHsOp> op = std::move(_ops.hs);
  // The state may be freed here, so the callback was moved to a local before.
  h.end();
  cb_wrapper_PRIV::complete(std::move(op), ec, _null_hdr);
}

}  // namespace tulk::connection

// ---------------------------------------------------------------------------
// Handles

namespace tulk {

client_end::client_end(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx, std::string host)
    : end_base(new connection::impl(ex, ctx, std::move(host))) {}

client_end::client_end(boost::asio::ip::tcp::socket&& sock, boost::asio::ssl::context& ctx, std::string host)
    : end_base(new connection::impl(std::move(sock), ctx, std::move(host))) {}

// Takes a stream whose handshake is done, and starts no timer. Until there is one, watch_reply
// returns early and no heartbeats are sent.
client_end::client_end(std::shared_ptr<connection::tls_stream> stream)
    : end_base(new connection::impl(std::move(stream), false)) {}

// The idle watch starts at once, so that a peer that connects and then sends nothing is dropped
// once a read has waited for the idle limit.
server_end::server_end(std::shared_ptr<connection::tls_stream> stream)
    : end_base(new connection::impl(std::move(stream), true)) {
  get()->start_timer();
}

}  // namespace tulk
