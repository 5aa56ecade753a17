/*
 * Drives one real connection end over loopback TLS while the test plays the other end with raw
 * bytes, so both the frames sent and the reaction to received frames can be checked exactly.
 * Operations are created with a callback that writes into a record, handed to the connection, and
 * completed when the shared event loop is run until the record is filled. Requests, replies and
 * bodies follow a strict exchange order, and operations that come too early are parked. Later
 * tests close, drop or silence one side and check the errors, the lifetimes and the timers.
 */
#include "corelib/connection.hh"

#include "testutil/debug-lines.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"
#include "testutil/reply-frames.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::client_end;
using tulk::server_end;
using tulk::connection::impl;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using tulk_test::raw_read;
using tulk_test::raw_read_to_end;
using tulk_test::raw_write;
using tulk_test::run_for;
using tulk_test::run_until;
using tulk_test::stderr_capture;
using namespace std::chrono_literals;

// Evaluated during static initialisation, before any test starts; several tests count the "empty
// line" and "heartbeat" debug lines.
const bool debug_on = tulk_test::enable_debug_lines();

error_code sys(int e) { return error_code(e, boost::system::system_category()); }

// ----- frames as a peer writes them

using namespace tulk_test::frames;

// The multiplier alone would repeat every 256 bytes; the i >> 9 term shifts the pattern after each
// 512. With seed 1, byte 0 is 7 and byte 512 is 8, so swapped or repeated blocks do not compare
// equal.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// ----- operations with recorded outcomes

struct hdr_rec {
  // Empty until the callback has run; a present but zero code means success.
  std::optional<error_code> ec;
  std::string tag, args;
  // 99 is a marker that no test expects, so a typ that was never delivered cannot pass for 0 or 1.
  std::uint32_t typ = 99;
  bool done() const { return ec.has_value(); }
};

// The callback copies tag and arguments into strings of its own, so the record stays valid after
// the header object is gone. It keeps a reference to r and a bare pointer to the connection, so
// both must outlive the operation.
std::unique_ptr<impl::RecvHdrOp> header_into(hdr_rec& r, impl* c) {
  return cbw::make<impl::RecvHdrOp>([&r, c](const error_code& ec, const msg_hdr_in& h) {
    r.ec = ec;
    r.tag = std::string(h.tag());
    r.args = std::string(h.args());
    r.typ = c->typ();
  });
}
void want_request(server_end& e, hdr_rec& r) { e->do_recv_req(header_into(r, e.get())); }
void want_reply(client_end& e, hdr_rec& r) { e->do_recv_reply(header_into(r, e.get())); }
// The request into first; its handler registers the next receiver at once
// (as a session does), which stays parked until the exchange ends.
void want_request_then_park(server_end& e, hdr_rec& first, hdr_rec& parked) {
  // The second receiver is built beforehand and travels inside the first one's captures, so if the
  // first is destroyed uncalled the second goes with it.
  auto next = header_into(parked, e.get());
  e->do_recv_req(cbw::make<impl::RecvHdrOp>(
      [&first, c = e.get(), next = std::move(next)](const error_code& ec, const msg_hdr_in& h) mutable {
        // The first record is filled before the next receiver is registered, so typ is still that
        // of the first request.
        cbw::complete(header_into(first, c), ec, h);
        c->do_recv_req(std::move(next));
      }));
}

// Builds a header operation without a body. The header buffer moves into the operation, but done
// is held by reference and must outlive it.
std::unique_ptr<impl::SendHdrOp> header_op(std::optional<error_code>& done, msg_hdr&& h) {
  return cbw::make<impl::SendHdrOp>([&done](const error_code& ec) { done = ec; }, std::move(h.hdr), nullptr);
}
// Announces a body of len bytes that follows in chunks; the header's callback tells when the body
// may be written.
std::unique_ptr<impl::SendHdrOp> streamed_op(std::optional<error_code>& done, msg_hdr&& h, unsigned long long len) {
  return cbw::make<impl::SendHdrOp>([&done](const error_code& ec) { done = ec; }, std::move(h.hdr),
                                     static_cast<unsigned short>(1), len);
}

struct chunk_rec {
  std::optional<error_code> ec;
  std::size_t written = 0;
  int calls = 0;
};
// The operation is given a pointer and a length, so callers keep data alive until r.ec is set.
// calls counts the callbacks, to show that a piece split into several chunks still completes once.
void write_piece(impl* c, const std::string& data, bool last, chunk_rec& r) {
  c->do_write_str(cbw::make<impl::SendChkOp>(
      [&r](const error_code& ec, std::size_t n) {
        r.ec = ec;
        r.written = n;
        ++r.calls;
      },
      data.data(), data.size(), last));
}

// Reads a body to its end with reads of a fixed size.
class body_reader {
 public:
  // The size given here sets how much one read can deliver, and so whether reads cross chunk
  // borders.
  explicit body_reader(std::size_t bufsize) : _buf(bufsize) {}
  // Each callback starts the next read until one brings an error, and end of file counts as one.
  // The reader is captured by address, so it must stay in place until end is set.
  void start(impl* c) {
    c->do_read_str(cbw::make<impl::ReadStrOp>(
        [this, c](const error_code& ec, std::size_t n) {
          // Data is stored before ec is looked at, because the last read can deliver bytes and the
          // end together.
          data.append(_buf.data(), n);
          reads.push_back(n);
          if (ec) return void(end = ec);
          start(c);
        },
        _buf.data(), _buf.size()));
  }
  std::string data;
  std::vector<std::size_t> reads;
  std::optional<error_code> end;

 private:
  std::vector<char> _buf;
};

// Sets the timer intervals for one test.
struct timing_guard {
  timing_guard(std::chrono::milliseconds heartbeat, std::chrono::milliseconds idle,
               std::chrono::milliseconds read = 60s) {
    tulk::connection::timing::set_heartbeat_interval(heartbeat);
    tulk::connection::timing::set_idle_limit(idle);
    tulk::connection::timing::set_read_timeout(read);
  }
  // The intervals are global, so they are put back even when a failed ASSERT leaves the test
  // early; otherwise later tests would run with the short ones.
  ~timing_guard() {
    tulk::connection::timing::set_heartbeat_interval(96s);
    tulk::connection::timing::set_idle_limit(300s);
    tulk::connection::timing::set_read_timeout(60s);
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // The order matters: members are destroyed in reverse, so the loopback goes before the
  // certificates it was built from, and the event loop goes last.
  asio::io_context io;
  tulk_test::TestCA ca;
  tulk_test::tls_loopback loop{ca};

  // A server end whose peer is a raw TLS stream.
  std::pair<server_end, std::shared_ptr<tulk::connection::tls_stream>> server_pair() {
    // Both TLS streams run on the fixture's io, so a single thread that runs it moves both sides
    // forward.
    tulk_test::tls_pair p = loop.connect(io);
    return {server_end(p.server), p.client};
  }
  // A client end whose peer is a raw TLS stream.
  std::pair<client_end, std::shared_ptr<tulk::connection::tls_stream>> client_pair() {
    tulk_test::tls_pair p = loop.connect(io);
    return {client_end(p.client), p.server};
  }
};

TEST(Connection, SelfCheckOverLoopbackTls) {
  tulk_test::TestCA ca;
  // The helper runs its own exchange and reports success as 0.
  EXPECT_EQ(tulk_test::chk_connection({ca.server().chain, ca.server().key, ca.ca_file()}), 0);
}

// ----- bytes on the wire

TEST_F(ConnectionTest, RequestWithoutBodyGoesOutAsTheGoldenFrame) {
  auto [end, peer] = client_pair();
  std::optional<error_code> sent;
  end->do_send_req(header_op(sent, msg_hdr("GET.CATALOG")));
  // A callback inside the call could re-enter code that is still starting the operation, so
  // completion has to wait for the event loop.
  EXPECT_FALSE(sent) << "completed inside the call";
  // The line takes 12 bytes with its line feed and the marker 3. The length is passed because the
  // text contains zero bytes.
  const std::string want("\x47\x45\x54\x2E\x43\x41\x54\x41\x4C\x4F\x47\x0A\xCC\x00\x00", 15);
  EXPECT_EQ(raw_read(io, *peer, want.size()), want);
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
}

TEST_F(ConnectionTest, ReplyWithShortBodyGoesOutAsTheGoldenFrame) {
  auto [end, peer] = server_pair();
  hdr_rec req;
  want_request(end, req);
  raw_write(io, *peer, no_body("GET.STATE"));
  ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
  std::optional<error_code> sent;
  // The operation gets only a view of this string, so it is a named variable that lives until sent
  // is set.
  const std::string body = "hello";
  end->do_send_res(cbw::make<impl::SendHdrOp>([&](const error_code& ec) { sent = ec; }, std::move(msg_hdr("OK").hdr),
                                              static_cast<unsigned short>(0), std::string_view(body)));
  // The line is 3 bytes, the marker block 7, ending in the body length 5, and the body 5 more: 15
  // in all.
  const std::string want("\x4F\x4B\x0A\xAA\x00\x00\x00\x00\x00\x05\x68\x65\x6C\x6C\x6F", 15);
  EXPECT_EQ(raw_read(io, *peer, want.size()), want);
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
}

TEST_F(ConnectionTest, StreamedBodiesGoOutInChunksOfAtMost16384Bytes) {
  struct Case {
    // A body of 20000 bytes leaves as 16384 + 3616, and one of 40000 as 16384 + 16384 + 7232. An
    // empty body still needs one chunk, of length 0, to carry the final mark.
    std::size_t len;
    std::vector<std::size_t> chunks;
  } cases[] = {{20000, {16384, 3616}}, {40000, {16384, 16384, 7232}}, {16384, {16384}}, {0, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("body of " + std::to_string(c.len));
    auto [end, peer] = client_pair();
    std::optional<error_code> sent;
    end->do_send_req(streamed_op(sent, msg_hdr("FILE", 10000), c.len));
    // 11 bytes of line, 5 of marker and 8 of length make 24; the header goes out alone, before any
    // body is written.
    const std::string hdr = raw_read(io, *peer, 24);
    EXPECT_EQ(hdr, "FILE 10000\n" + std::string("\x99\0\0\0\x01", 5) + u64(c.len));
    ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
    const std::string body = pattern(c.len);
    chunk_rec piece;
    write_piece(end.get(), body, true, piece);
    std::string got;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string ch = raw_read(io, *peer, 5);
      ASSERT_EQ(ch.size(), 5u);
      const bool last = i + 1 == c.chunks.size();
      // 0x90 marks the final chunk and 0x80 the others, so only the last chunk of the last piece
      // may carry 0x90.
      EXPECT_EQ(static_cast<unsigned char>(ch[0]), last ? 0x90 : 0x80) << "chunk " << i;
      EXPECT_EQ(ch.substr(1, 2), std::string(2, '\0'));
      EXPECT_EQ(ch.substr(3), u16(static_cast<unsigned>(c.chunks[i])));
      got += raw_read(io, *peer, c.chunks[i]);
    }
    EXPECT_EQ(got, body);
    ASSERT_TRUE(run_until(io, [&] { return piece.ec.has_value(); }));
    EXPECT_FALSE(*piece.ec);
    // However many chunks a piece becomes, its callback comes once and reports the whole length.
    EXPECT_EQ(piece.calls, 1);
    EXPECT_EQ(piece.written, c.len);
  }
}

TEST_F(ConnectionTest, AStreamedReplyOpenedWithItsFirstChunkSendsBothTogether) {
  struct Case {
    const char* name;
    std::string first;
    bool last;
    std::string rest;  // written after the header's callback, final
  } cases[] = {
      {"the whole body", "abc", true, ""},
      {"an empty final chunk", "", true, ""},
      {"more follows", "abc", false, "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [end, peer] = server_pair();
    hdr_rec req, next;
    // The parked receiver is how the test later sees that the reply has really ended the exchange.
    want_request_then_park(end, req, next);
    raw_write(io, *peer, no_body("GET.COMMITS 5"));
    ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
    std::optional<error_code> sent;
    auto op = streamed_op(sent, msg_hdr("OK"), 0);
    // The first chunk has to be attached before the operation is handed over, as do_send_res takes
    // ownership of it.
    ASSERT_TRUE(op->open_with(c.first, c.last));
    end->do_send_res(std::move(op));
    std::string want = streamed("OK", 0) + chunk(c.first, c.last);
    // When the first chunk was not final, the rest follows as a separate final chunk, here "de"
    // after "abc".
    if (!c.last) want += chunk(c.rest, true);
    ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);
    chunk_rec rest;
    // The body may go on only after the header's callback, which the wait above has seen.
    if (!c.last) write_piece(end.get(), c.rest, true, rest);
    EXPECT_EQ(raw_read(io, *peer, want.size()), want);
    if (!c.last) {
      ASSERT_TRUE(run_until(io, [&] { return rest.ec.has_value(); }));
      EXPECT_FALSE(*rest.ec);
    }
    // The exchange is over: the parked receiver takes the next request.
    raw_write(io, *peer, no_body("GET.STATE"));
    ASSERT_TRUE(run_until(io, [&] { return next.done(); }));
    EXPECT_EQ(next.tag, "GET.STATE");
  }
}

TEST_F(ConnectionTest, AFirstChunkThatDoesNotFitBesideTheHeaderIsRefused) {
  std::optional<error_code> sent;
  auto op = streamed_op(sent, msg_hdr("OK"), 0);
  const std::string big = pattern(tulk::connection::CHUNK_MAX);
  EXPECT_FALSE(op->open_with(big, true));
  // A refusal leaves the operation as it was, so the caller can still send the header alone and
  // write the body piece by piece; the next line uses the same operation again.
  EXPECT_FALSE(op->opened);
  // The header already takes op->total bytes of the frame, so what is left up to CHUNK_MAX is the
  // largest first chunk.
  EXPECT_TRUE(op->open_with(std::string_view(big).substr(0, tulk::connection::CHUNK_MAX - op->total), true));
}

TEST_F(ConnectionTest, ARequestOpenedWithItsWholeBodySendsThePieceBytesInOneGo) {
  struct Case {
    const char* name;
    std::string body;
    // The data chunk is not final and an empty final one follows, so the peer sees the same bytes
    // whichever way the body was written.
    std::string chunks;  // what piece by piece writing sends after the marker block
  } cases[] = {
      {"a body", "abc", chunk("abc", false) + chunk("", true)},
      {"an empty body", "", chunk("", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [end, peer] = client_pair();
    std::optional<error_code> sent;
    auto op = streamed_op(sent, msg_hdr("PUT"), c.body.size());
    // The whole body goes in with the header, so no separate write follows, and the callback of
    // the header is the only one.
    ASSERT_TRUE(op->open_whole(c.body));
    end->do_send_req(std::move(op));
    const std::string want = streamed("PUT", c.body.size()) + c.chunks;
    EXPECT_EQ(raw_read(io, *peer, want.size()), want);
    ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);
    // The body is complete: after the reply the next request goes out at once.
    hdr_rec reply;
    want_reply(end, reply);
    raw_write(io, *peer, no_body("OK"));
    ASSERT_TRUE(run_until(io, [&] { return reply.done(); }));
    // Had the connection still counted the body as open, this request would be parked and the read
    // below would get nothing.
    std::optional<error_code> next_sent;
    end->do_send_req(header_op(next_sent, msg_hdr("NEXT")));
    EXPECT_EQ(raw_read(io, *peer, 8), no_body("NEXT"));
  }
}

TEST_F(ConnectionTest, AWholeBodyThatDoesNotFitBesideTheHeaderIsRefused) {
  std::optional<error_code> sent;
  auto op = streamed_op(sent, msg_hdr("PUT"), 0);
  // The frame holds the header, the body's chunk header and data, and the
  // empty final chunk.
  const std::size_t most = tulk::connection::CHUNK_MAX - tulk::connection::wire::CHUNK_HDR_LEN - op->total;
  const std::string big = pattern(most + 1);
  // The static check must agree with open_whole at the border, so both are tried with most + 1 and
  // with most bytes.
  EXPECT_FALSE(impl::SendHdrOp::whole_fits(msg_hdr("PUT").hdr, big.size()));
  EXPECT_FALSE(op->open_whole(big));
  EXPECT_FALSE(op->opened);
  EXPECT_TRUE(impl::SendHdrOp::whole_fits(msg_hdr("PUT").hdr, most));
  EXPECT_TRUE(op->open_whole(std::string_view(big).substr(0, most)));
}

TEST_F(ConnectionTest, LineOf512BytesIsSentAndOf513Refused) {
  auto [end, peer] = client_pair();
  // "X " and the argument and the LF: 512 bytes.
  std::optional<error_code> long_sent;
  // "X " takes 2 bytes and the line feed 1, so 510 letters make a line of 513.
  end->do_send_req(header_op(long_sent, msg_hdr("X", std::string(513 - 3, 'b'))));
  ASSERT_TRUE(run_until(io, [&] { return long_sent.has_value(); }));
  // The refusal arrives through the callback as EINVAL, and the connection stays usable for the
  // request that follows.
  EXPECT_EQ(*long_sent, sys(EINVAL));

  std::optional<error_code> sent;
  end->do_send_req(header_op(sent, msg_hdr("X", std::string(512 - 3, 'a'))));
  const std::string want = no_body("X " + std::string(509, 'a'));
  // 512 bytes of line and 3 of marker.
  ASSERT_EQ(want.size(), 515u);
  EXPECT_EQ(raw_read(io, *peer, want.size()), want) << "the refused line left bytes on the wire";
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
}

// ----- frames received

TEST_F(ConnectionTest, ReceivesEveryFrameForm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string tag, args;
    std::uint32_t typ;
    std::string body;
    // How many "empty line" debug lines are expected, one for each heartbeat received.
    int heartbeats;
  } cases[] = {
      {"header only", no_body("PING"), "PING", "", 0, "", 0},
      {"line of 512 bytes", no_body("X " + std::string(509, 'a')), "X", std::string(509, 'a'), 0, "", 0},
      {"line of 512 bytes after a heartbeat", "\n" + no_body("X " + std::string(509, 'b')), "X",
       std::string(509, 'b'), 0, "", 1},
      {"marker without repeated bits", "PING a\n" + std::string("\xC0\x07\x07", 3), "PING", "a", 0, "", 0},
      {"heartbeats first", "\n\n" + no_body("PING a:b"), "PING", "a:b", 0, "", 2},
      {"empty short body", short_body("PUT", ""), "PUT", "", 1, "", 0},
      {"short body", short_body("PUT 1", "hello", 1), "PUT", "1", 1, "hello", 0},
      {"empty streamed body", streamed("PUT", 0) + chunk("", true), "PUT", "", 1, "", 0},
      {"heartbeats around chunks",
       streamed("PUT", 5) + "\n" + chunk("abc", false) + "\n\n" + chunk("", false) + chunk("de", true), "PUT", "", 1,
       "abcde", 3},
      {"advisory length", streamed("PUT", 1000) + chunk("xyz", true), "PUT", "", 1, "xyz", 0},
      {"largest chunk", streamed("PUT", 0) + chunk(pattern(65535), false) + chunk(pattern(3, 2), true), "PUT", "", 1,
       pattern(65535) + pattern(3, 2), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [end, peer] = server_pair();
    hdr_rec req;
    want_request(end, req);
    stderr_capture capture;
    raw_write(io, *peer, c.bytes);
    const bool got = run_until(io, [&] { return req.done(); });
    // Seven bytes is less than most bodies here, so single chunks are spread over several reads.
    body_reader body(7);
    // Only a typ of 1 brings a body; after a header without one there is nothing to read.
    if (got && c.typ == 1) {
      body.start(end.get());
      run_until(io, [&] { return body.end.has_value(); });
    }
    const std::string err = capture.take();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*req.ec);
    EXPECT_EQ(req.tag, c.tag);
    EXPECT_EQ(req.args, c.args);
    EXPECT_EQ(req.typ, c.typ);
    if (c.typ == 1) {
      EXPECT_EQ(body.data, c.body);
      // An optional that is still empty compares unequal, so a body that never ended fails here
      // without being dereferenced.
      EXPECT_EQ(body.end, error_code(asio::error::eof));
    }
    std::size_t lines = 0;
    // Stepping p past each match lets the next search find a later one and so ends the loop.
    for (std::size_t p = 0; (p = err.find("empty line\n", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(c.heartbeats));
  }
}

TEST_F(ConnectionTest, ReadsAcrossChunksFillEveryBufferBeforeTheLast) {
  struct Case {
    std::size_t len;
    bool empty_final;  // the body ends with an empty final chunk
    // With 1024-byte reads, 8192 bytes take 8 reads and 8492 take 9. If an empty final chunk
    // follows exactly 8192 bytes, the eighth read cannot know the end yet, and a ninth brings it
    // with no data.
    std::size_t reads;
  } cases[] = {{8192, false, 8}, {8192 + 300, false, 9}, {5, false, 1}, {8192, true, 9}, {8192 + 300, true, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE("body of " + std::to_string(c.len) + (c.empty_final ? ", empty final chunk" : ""));
    auto [end, peer] = server_pair();
    hdr_rec req;
    want_request(end, req);
    const std::string body = pattern(c.len);
    std::string frames = streamed("PUT", c.len);
    // The body is cut into 2048-byte chunks, twice the read size; the last is marked final unless
    // an empty final chunk is to follow.
    for (std::size_t off = 0; off < c.len; off += 2048)
      frames += chunk(body.substr(off, 2048), !c.empty_final && off + 2048 >= c.len);
    if (c.empty_final) frames += chunk("", true);
    raw_write(io, *peer, frames);
    ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
    body_reader r(1024);
    r.start(end.get());
    ASSERT_TRUE(run_until(io, [&] { return r.end.has_value(); }));
    EXPECT_EQ(r.data, body);
    EXPECT_EQ(*r.end, error_code(asio::error::eof));
    // A short read before the last would mean that the connection gave back a buffer while more
    // data was still to come. Writing i + 1 < size also keeps an empty list from wrapping round.
    for (std::size_t i = 0; i + 1 < r.reads.size(); ++i) EXPECT_EQ(r.reads[i], 1024u) << "read " << i;
    // An exact multiple of 1024 in a final data chunk: the last full read
    // already carries the end.
    EXPECT_EQ(r.reads.size(), c.reads);
  }
}

TEST_F(ConnectionTest, ShortBodyReadsInOneReadWithEndOfFile) {
  auto [end, peer] = server_pair();
  hdr_rec req;
  want_request(end, req);
  raw_write(io, *peer, short_body("PUT", "0123456789"));
  ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
  body_reader r(4096);
  r.start(end.get());
  ASSERT_TRUE(run_until(io, [&] { return r.end.has_value(); }));
  // The buffer is far larger than the body, so all ten bytes and the end of file come in a single
  // callback.
  EXPECT_EQ(r.reads, std::vector<std::size_t>{10});
  EXPECT_EQ(*r.end, error_code(asio::error::eof));
  // The body has ended: further reads end at once.
  body_reader again(16);
  again.start(end.get());
  ASSERT_TRUE(run_until(io, [&] { return again.end.has_value(); }));
  EXPECT_EQ(*again.end, error_code(asio::error::eof));
  EXPECT_EQ(again.data, "");
}

// ----- a bad peer

TEST_F(ConnectionTest, ProtocolViolationClosesOnlyThatConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    // Such a row starts with a valid header, so the request succeeds and the error has to come
    // from the body read.
    bool in_body;  // the violation comes while a body is being read
  } cases[] = {
      {"tag starting with a digit", no_body("1ABC"), false},
      {"double dot", no_body("A..B"), false},
      {"colon after tag", no_body("TAG:x"), false},
      {"line of 513 bytes", std::string(513, 'A'), false},
      {"line of 600 bytes with LF", no_body(std::string(599, 'A')), false},
      {"marker without bit 7", "PING\n" + std::string("\x4C\0\0", 3), false},
      {"unknown marker type", "PING\n" + std::string("\xF0\0\0", 3), false},
      {"reserved frame byte C5", std::string("\xC5\0\0", 3), false},
      {"reserved frame byte D0", std::string("\xD0\0\0", 3), false},
      {"chunk outside a body", chunk("x", true), false},
      {"reserved line prefix", "*" + no_body("PING"), false},
      {"header line inside a body", streamed("PUT", 0) + chunk("ab", false) + no_body("GET"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two connections share the event loop, so the test can show that an error on one does not
    // disturb the other.
    auto [good, good_peer] = server_pair();
    auto [bad, bad_peer] = server_pair();
    hdr_rec bad_req;
    want_request(bad, bad_req);
    raw_write(io, *bad_peer, c.bytes);
    body_reader bad_body(1024);
    if (c.in_body) {
      ASSERT_TRUE(run_until(io, [&] { return bad_req.done(); }));
      bad_body.start(bad.get());
      ASSERT_TRUE(run_until(io, [&] { return bad_body.end.has_value(); }));
      EXPECT_EQ(*bad_body.end, tulk::connection::protocol_error());
      // The chunk that came before the violation is still delivered along with the error.
      EXPECT_EQ(bad_body.data, "ab");
    } else {
      ASSERT_TRUE(run_until(io, [&] { return bad_req.done(); }));
      EXPECT_EQ(*bad_req.ec, tulk::connection::protocol_error());
    }
    // A broken frame leaves no known place to resume, so both directions are shut, not only the
    // receiving one.
    EXPECT_EQ(bad->recv_state(), tulk::connection::ConnStErr);
    EXPECT_EQ(bad->send_state(), tulk::connection::ConnStErr);
    // The bad peer sees its stream end.
    raw_read_to_end(io, *bad_peer, 5s);
    hdr_rec later;
    want_request(bad, later);
    ASSERT_TRUE(run_until(io, [&] { return later.done(); }));
    // An operation started on a closed connection still gets its callback, with EBADF, and is not
    // dropped silently.
    EXPECT_EQ(*later.ec, sys(EBADF));

    // The other connection on the same event loop goes on.
    hdr_rec req;
    want_request(good, req);
    raw_write(io, *good_peer, no_body("PING"));
    ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
    EXPECT_FALSE(*req.ec);
    std::optional<error_code> sent;
    good->do_send_res(header_op(sent, msg_hdr("OK")));
    EXPECT_EQ(raw_read(io, *good_peer, 6), no_body("OK"));
  }
}

// ----- exchanges

TEST_F(ConnectionTest, ReplyArrivesWhileTheRequestBodyIsSentAndTheNextRequestWaits) {
  auto [end, peer] = client_pair();
  std::optional<error_code> sent;
  end->do_send_req(streamed_op(sent, msg_hdr("PUT"), 6));
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  hdr_rec reply;
  want_reply(end, reply);
  const std::string first = "abc", second = "def";
  chunk_rec p1, p2;
  write_piece(end.get(), first, false, p1);
  // The header is 4 + 5 + 8 = 17 bytes, and a chunk of three data bytes is 5 + 3 = 8.
  EXPECT_EQ(raw_read(io, *peer, 17 + 8), streamed("PUT", 6) + chunk("abc", false));

  // The reply comes while half the body is unsent; the client must accept it without waiting for
  // its own last chunk.
  raw_write(io, *peer, no_body("OK"));
  ASSERT_TRUE(run_until(io, [&] { return reply.done(); }));
  EXPECT_FALSE(*reply.ec);
  EXPECT_EQ(reply.tag, "OK");

  // The next request is parked until the body is complete.
  std::optional<error_code> next_sent;
  end->do_send_req(header_op(next_sent, msg_hdr("NEXT")));
  // Gives the event loop time in which a request that was not parked would have gone out.
  run_for(io, 50ms);
  EXPECT_FALSE(next_sent);
  write_piece(end.get(), second, true, p2);
  // The parked request follows the final chunk directly, 8 bytes each, with nothing between them.
  EXPECT_EQ(raw_read(io, *peer, 8 + 8), chunk("def", true) + no_body("NEXT"));
  ASSERT_TRUE(run_until(io, [&] { return next_sent.has_value(); }));
  EXPECT_FALSE(*next_sent);
  EXPECT_EQ(p1.written, 3u);
  EXPECT_EQ(p2.written, 3u);
}

TEST_F(ConnectionTest, ServerEndParksTheNextReceiverUntilTheExchangeEnds) {
  auto [end, peer] = server_pair();
  hdr_rec first, second;
  body_reader body(64);
  end->do_recv_req(cbw::make<impl::RecvHdrOp>([&, c = end.get()](const error_code& ec, const msg_hdr_in& h) {
    first.ec = ec;
    first.tag = std::string(h.tag());
    first.typ = c->typ();
    // Registered at once; it waits until reply and body are done.
    c->do_recv_req(header_into(second, c));
  }));
  // Both requests arrive in one write, so the second may already be buffered while the first is
  // handled.
  raw_write(io, *peer, short_body("A", "xy") + no_body("B"));
  ASSERT_TRUE(run_until(io, [&] { return first.done(); }));
  EXPECT_EQ(first.tag, "A");
  std::optional<error_code> sent;
  end->do_send_res(header_op(sent, msg_hdr("OK")));
  // The reply is written, but the exchange also needs the request body read to its end, so B must
  // still wait.
  run_for(io, 50ms);
  EXPECT_FALSE(second.done()) << "delivered before the request body was read";
  // Reading "xy" to its end finishes the exchange and releases the parked receiver.
  body.start(end.get());
  ASSERT_TRUE(run_until(io, [&] { return second.done(); }));
  EXPECT_EQ(body.data, "xy");
  EXPECT_FALSE(*second.ec);
  EXPECT_EQ(second.tag, "B");
  EXPECT_EQ(second.typ, 0u);
}

// ----- the peer going away

// How a peer goes: a plain close with unread data resets the stream, a
// shutdown of its sending side ends it; either is the peer's close.
void peer_goes(tulk::connection::tls_stream& peer, bool reset) {
  if (reset)
    peer.next_layer().close();
  else
    peer.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
}

TEST_F(ConnectionTest, AFailedReplyEndsTheConnectionAndCompletesTheParkedReceiver) {
  auto [end, peer] = server_pair();
  hdr_rec first, parked;
  want_request_then_park(end, first, parked);
  raw_write(io, *peer, no_body("A"));
  ASSERT_TRUE(run_until(io, [&] { return first.done(); }));
  // The peer goes before its reply: the first write still lands, a later
  // one fails.
  peer_goes(*peer, true);
  std::optional<error_code> sent;
  // The announced 1 MiB equals 64 pieces of 16384 bytes, the limit of the loop below, so the
  // writes never exceed it.
  end->do_send_res(streamed_op(sent, msg_hdr("OK"), 1u << 20));
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  const std::string piece = pattern(16384);
  chunk_rec rec;
  // An empty record counts as no error, so the loop starts at once and runs until a write fails or
  // 64 pieces have gone.
  for (int i = 0; i < 64 && !rec.ec.value_or(error_code()); ++i) {
    // The record is cleared so that the wait below sees this write's result and not the previous
    // one.
    rec.ec.reset();
    write_piece(end.get(), piece, false, rec);
    ASSERT_TRUE(run_until(io, [&] { return rec.ec.has_value(); }));
    // A short pause lets the peer's reset arrive, as a write can succeed locally before it is
    // known.
    run_for(io, 2ms);
  }
  ASSERT_TRUE(*rec.ec) << "every write succeeded";
  // After the failure no exchange can end any more, so the connection itself has to complete the
  // receiver that was waiting for that.
  ASSERT_TRUE(run_until(io, [&] { return parked.done(); })) << "the next receiver stays parked";
  EXPECT_TRUE(*parked.ec);
  EXPECT_EQ(end->recv_state(), tulk::connection::ConnStErr);
  EXPECT_EQ(end->send_state(), tulk::connection::ConnStErr);
}

TEST_F(ConnectionTest, CloseAfterReplyEndsTheConnectionOnceTheReplyIsWritten) {
  auto [end, peer] = server_pair();
  hdr_rec first, parked;
  want_request_then_park(end, first, parked);
  // A body is announced and left unread.
  raw_write(io, *peer, streamed("PUT", 1000) + chunk("abc", false));
  ASSERT_TRUE(run_until(io, [&] { return first.done(); }));
  // An arbitrary code of the caller's choosing, which must come back unchanged in the parked
  // receiver.
  const error_code why(EFBIG, boost::system::generic_category());
  // This call only records the wish; the connection stays open until a reply has been written.
  end->close_after_reply(why);
  run_for(io, 20ms);
  EXPECT_FALSE(parked.done()) << "closed before the reply";
  std::optional<error_code> sent;
  end->do_send_res(header_op(sent, msg_hdr("ERR", "File too large")));
  ASSERT_TRUE(run_until(io, [&] { return parked.done(); }));
  // Relies on the reply's callback having run before the parked receiver's, so that sent has a
  // value by now.
  EXPECT_FALSE(*sent);
  EXPECT_EQ(*parked.ec, why);
  const std::string reply = no_body("ERR File too large");
  EXPECT_EQ(raw_read(io, *peer, reply.size()), reply);
  // The unread rest of the request body does not keep the connection open.
  EXPECT_EQ(raw_read_to_end(io, *peer, 2s), "");  // then the stream ends
}

TEST_F(ConnectionTest, PeerCloseGivesEndOfFileToWaitingReceivers) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "shut down");
    auto [end, peer] = server_pair();
    hdr_rec req;
    want_request(end, req);
    // Lets the connection begin its read, so that the close meets a receiver that is already
    // waiting.
    run_for(io, 20ms);
    peer_goes(*peer, reset);
    ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
    // Between requests a close is an ordinary end, so both ways of closing are reported as end of
    // file.
    EXPECT_EQ(*req.ec, error_code(asio::error::eof));
    EXPECT_EQ(req.tag, "");
    EXPECT_EQ(end->recv_state(), tulk::connection::ConnStErr);
    hdr_rec later;
    want_request(end, later);
    body_reader read(16);
    read.start(end.get());
    ASSERT_TRUE(run_until(io, [&] { return later.done() && read.end.has_value(); }));
    // The first operation learned of the close; the ones started afterwards find a closed
    // connection and get EBADF.
    EXPECT_EQ(*later.ec, sys(EBADF));
    EXPECT_EQ(*read.end, sys(EBADF));
  }
}

TEST_F(ConnectionTest, PeerCloseInsideABodyTruncatesTheRead) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "shut down");
    auto [end, peer] = server_pair();
    hdr_rec req;
    want_request(end, req);
    raw_write(io, *peer, streamed("PUT", 10) + chunk("abcd", false));
    ASSERT_TRUE(run_until(io, [&] { return req.done(); }));
    body_reader read(1024);
    read.start(end.get());
    // Time for "abcd" to be taken in before the peer goes, as a reset could otherwise discard it.
    run_for(io, 20ms);
    peer_goes(*peer, reset);
    ASSERT_TRUE(run_until(io, [&] { return read.end.has_value(); }));
    // The body had no final chunk, so the error differs from end of file and a cut body cannot be
    // taken for a complete one.
    EXPECT_EQ(*read.end, error_code(asio::ssl::error::stream_truncated));
    EXPECT_EQ(read.data, "abcd");
  }
}

TEST_F(ConnectionTest, ClientReplyReceiverGetsThePeersClose) {
  auto [end, peer] = client_pair();
  std::optional<error_code> sent, next_sent;
  end->do_send_req(header_op(sent, msg_hdr("GET.STATE")));
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  hdr_rec reply;
  want_reply(end, reply);
  end->do_send_req(header_op(next_sent, msg_hdr("GET.MODEL")));  // parked
  // The request is read completely, 10 + 3 bytes, so no unread data is left when the socket
  // closes.
  EXPECT_EQ(raw_read(io, *peer, 13), no_body("GET.STATE"));
  peer->next_layer().close();
  ASSERT_TRUE(run_until(io, [&] { return reply.done() && next_sent.has_value(); }));
  // Closing the TCP socket skips the TLS shutdown, and either of these codes can report that.
  EXPECT_TRUE(*reply.ec == asio::error::eof || *reply.ec == asio::ssl::error::stream_truncated)
      << reply.ec->message();
  EXPECT_TRUE(*next_sent) << "the parked request was left waiting";
  std::optional<error_code> later;
  end->do_send_req(header_op(later, msg_hdr("GET.MODEL")));
  ASSERT_TRUE(run_until(io, [&] { return later.has_value(); }));
  EXPECT_EQ(*later, sys(EBADF));
}

TEST_F(ConnectionTest, DroppingTheLastHandleWhileAReadWaitsFreesOnlyAfterIt) {
  auto [end, peer] = client_pair();
  std::optional<error_code> sent;
  end->do_send_req(header_op(sent, msg_hdr("GET.STATE")));
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  hdr_rec reply;
  want_reply(end, reply);
  EXPECT_EQ(raw_read(io, *peer, 13), no_body("GET.STATE"));
  // This drops the caller's last handle, but the pending read still needs the connection, which
  // must live until that read completes.
  end.reset();

  // The stream stays open while the reply is awaited.
  std::optional<error_code> peer_end;
  std::array<char, 16> buf{};
  // This read by the peer ends only when the stream does, so it shows the moment the connection is
  // freed.
  peer->async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t) { peer_end = ec; });
  run_for(io, 100ms);
  EXPECT_FALSE(peer_end) << "the connection went before its pending read";
  // The reply completes the pending read, its callback still gets the header, and then nothing
  // holds the connection any longer.
  raw_write(io, *peer, no_body("OK"));
  ASSERT_TRUE(run_until(io, [&] { return reply.done() && peer_end.has_value(); }));
  EXPECT_FALSE(*reply.ec);
  EXPECT_EQ(reply.tag, "OK");
  EXPECT_TRUE(*peer_end) << "the stream should have ended once the connection was freed";
}

TEST_F(ConnectionTest, DestroyedEventLoopDestroysPendingOperationsUncalled) {
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> watch = guard;
  bool called = false;
  {
    // The inner block drops the handle first and the event loop is destroyed after it, so the loop
    // is what cleans up the pending operation.
    asio::io_context local;
    {
      tulk_test::tls_pair p = loop.connect(local);
      server_end end(p.server);
      end->do_recv_req(cbw::make<impl::RecvHdrOp>(
          [g = std::move(guard), &called](const error_code&, const msg_hdr_in&) { called = true; }));
      // Runs the handlers that are ready, so that the receive is under way when the handle goes.
      local.poll();
      // The connection lives on for its pending read.
    }
    EXPECT_FALSE(watch.expired());
  }
  // Destroying the operation also destroys its callable, which held the only owner of guard.
  EXPECT_TRUE(watch.expired()) << "the pending receiver leaked";
  EXPECT_FALSE(called);
}

// ----- timers

TEST_F(ConnectionTest, ClientWritesHeartbeatsAndStopsWhenReleased) {
  // A 30 ms beat yields three line feeds quickly, while the idle limit of 300 s stays out of the
  // way.
  timing_guard hooks(30ms, 300s);
  auto [end, peer] = client_pair();
  stderr_capture capture;
  end->start_timer();
  const std::string beats = raw_read(io, *peer, 3);
  const std::string err = capture.take();
  EXPECT_EQ(beats, "\n\n\n");
  EXPECT_NE(err.find("heartbeat\n"), std::string::npos);

  // Released, the heartbeat loop ends at once instead of at its next expiry.
  tulk::connection::timing::set_heartbeat_interval(1h);
  // The wait already pending keeps its 30 ms; after 60 ms it has fired, and the next one was set
  // with the new interval.
  run_for(io, 60ms);  // the next expiry is now an hour away
  end.reset();
  raw_read_to_end(io, *peer, 2s);
  peer.reset();
  const auto t0 = std::chrono::steady_clock::now();
  // Running again needs a restart in case the loop has stopped; run_for returns early once no work
  // is left, and that is what the check measures.
  io.restart();
  io.run_for(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a timer kept the event loop busy";
}

TEST_F(ConnectionTest, LastReferenceDroppedOnAnotherThreadEndsTheHeartbeat) {
  // With an hour between beats, only the release itself can end the timer within the test.
  timing_guard hooks(1h, 300s);
  auto [end, peer] = client_pair();
  end->start_timer();
  peer.reset();
  auto ran = std::async(std::launch::async, [&] {
    io.restart();
    io.run();
  });
  // Gives the other thread time to enter run before the handle is dropped.
  std::this_thread::sleep_for(20ms);
  end.reset();  // while the event loop runs on the other thread
  const bool ended = ran.wait_for(5s) == std::future_status::ready;
  // The future of std::async waits for its thread when destroyed, so without this stop a failure
  // would hang the test instead of being reported.
  if (!ended) io.stop();
  EXPECT_TRUE(ended) << "the heartbeat kept the event loop busy";
}

TEST_F(ConnectionTest, HeartbeatsFallOnlyBetweenFrames) {
  // A beat falls due each millisecond and the pieces come 2 ms apart, so some beats are bound to
  // want the wire while the body is open.
  timing_guard hooks(1ms, 300s);
  // Plain references: the lambdas below capture them, which clang before
  // 16 refuses for structured bindings.
  auto ends = client_pair();
  client_end& end = ends.first;
  auto& peer = ends.second;
  stderr_capture capture;  // a "heartbeat" line per beat
  end->start_timer();
  // 42000 bytes, sent as 60 pieces of 700.
  const std::string body = pattern(60 * 700);
  std::optional<error_code> sent;
  end->do_send_req(streamed_op(sent, msg_hdr("PUT"), body.size()));
  // Pieces with pauses between them, so that beats fall due mid-body.
  std::size_t off = 0;
  chunk_rec last;
  asio::steady_timer pause(io);
  // Sends one piece and, through the timer in its callback, calls itself for the next. Everything
  // is captured by reference, so these locals must live until last.ec is set.
  std::function<void()> next = [&] {
    const std::size_t n = std::min<std::size_t>(700, body.size() - off);
    const bool final = off + n == body.size();
    end->do_write_str(cbw::make<impl::SendChkOp>(
        [&, final](const error_code& ec, std::size_t) {
          // last.ec is set by the final piece or by a failure, and both end the chain.
          if (final || ec) return void(last.ec = ec);
          pause.expires_after(2ms);
          pause.async_wait([&](const error_code&) { next(); });
        },
        body.data() + off, n, final));
    // Moved on after the operation has taken its pointer, so the callback's later call of next
    // sees the new offset.
    off += n;
  };
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  next();

  // Parse what arrives: beats may stand only where a frame starts.
  std::string got;
  int beats = 0;
  // at throws if the read brought nothing, which ends the test at once instead of using an absent
  // byte.
  auto byte = [&] { return static_cast<unsigned char>(raw_read(io, *peer, 1).at(0)); };
  while (byte() == '\n') ++beats;  // before the request line: its 'P' was read
  // The header has 17 bytes, and its first, the 'P', was already used up by the loop above.
  EXPECT_EQ(raw_read(io, *peer, 16), streamed("PUT", body.size()).substr(1));
  for (;;) {
    const unsigned char b = byte();
    if (b == '\n') {
      ++beats;
      continue;
    }
    // A beat inside a frame would shift the bytes after it and show up here as a wrong frame byte,
    // or below as a changed body.
    ASSERT_TRUE(b == 0x80 || b == 0x90) << "frame byte " << int(b);
    const std::string rest = raw_read(io, *peer, 4);
    // The length is the last two bytes of the chunk header, high byte first: 0x02 0xBC is 700.
    const std::size_t n = (static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]);
    got += raw_read(io, *peer, n);
    if (b == 0x90) break;
  }
  capture.take();
  EXPECT_EQ(got, body);
  EXPECT_GT(beats, 0) << "no heartbeat fell due during the body";
  ASSERT_TRUE(run_until(io, [&] { return last.ec.has_value(); }));
  EXPECT_FALSE(*last.ec);
}

// A client end waits as long as it likes between requests and as long as
// the reply comes in, however slowly; a reply that stops for the read
// time-out ends the connection, heartbeats or not.
TEST_F(ConnectionTest, ClientEndClosesAReplyThatMakesNoProgress) {
  // The read time-out of 2 s is the one under test; the 200 ms beats must not count as progress of
  // the reply.
  timing_guard hooks(200ms, 300s, 2s);
  auto ends = client_pair();
  client_end& end = ends.first;
  auto& peer = ends.second;
  stderr_capture capture;  // "heartbeat" and "empty line" lines
  end->start_timer();
  // Longer than the read time-out, with no reply owed, so the limit must not apply yet.
  run_for(io, 2500ms);
  EXPECT_EQ(end->send_state(), tulk::connection::ConnStOk) << "an idle client end was closed";

  std::optional<error_code> sent;
  end->do_send_req(header_op(sent, msg_hdr("GET.MODEL")));
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); }));
  hdr_rec reply;
  want_reply(end, reply);
  raw_write(io, *peer, streamed("OK", 0, 0));
  ASSERT_TRUE(run_until(io, [&] { return reply.done(); }));
  ASSERT_FALSE(*reply.ec);
  // Far larger than the 3000 bytes to come, so one read stays pending through the whole slow
  // phase.
  body_reader body(100000);
  body.start(end.get());
  // A piece every 100 ms: 3 s of a body that always moves.
  const std::string data = pattern(3000);
  // Only the 5-byte chunk header is sent here; it promises 3000 bytes, which then arrive 100 at a
  // time inside one chunk.
  raw_write(io, *peer, chunk(data, false).substr(0, 5));
  for (std::size_t off = 0; off < data.size(); off += 100) {
    raw_write(io, *peer, data.substr(off, 100));
    run_for(io, 100ms);
  }
  // The slow phase lasts longer than the 2 s time-out, so this passes only if each arriving piece
  // starts the time-out anew.
  EXPECT_FALSE(body.end) << body.end->message();
  // Then silence, while the client's heartbeats go on.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return body.end.has_value(); }, 20s));
  // The bound stays below 2 s because the last piece arrived about 100 ms before stopped was
  // taken.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1500ms);
  EXPECT_EQ(*body.end, sys(ETIMEDOUT));
  // What had arrived before the time-out is handed over together with the error.
  EXPECT_EQ(body.data, data);
  EXPECT_EQ(end->recv_state(), tulk::connection::ConnStErr);
  capture.take();
}

TEST_F(ConnectionTest, ServerEndClosesAPeerThatStaysSilent) {
  // Only the idle limit is short; at 96 s the heartbeat interval plays no part in this test.
  timing_guard hooks(96s, 150ms);
  auto [chatty, chatty_peer] = server_pair();
  auto [silent, silent_peer] = server_pair();
  hdr_rec silent_req, chatty_req;
  want_request(silent, silent_req);
  want_request(chatty, chatty_req);
  // Heartbeats keep the other connection open past the limit.
  for (int i = 0; i < 8; ++i) {
    // Eight beats 50 ms apart cover 400 ms, well past the 150 ms limit, so each one has to restart
    // the idle time.
    raw_write(io, *chatty_peer, "\n");
    run_for(io, 50ms);
  }
  ASSERT_TRUE(run_until(io, [&] { return silent_req.done(); }, 5s));
  EXPECT_EQ(*silent_req.ec, sys(ETIMEDOUT));
  raw_read_to_end(io, *silent_peer, 5s);
  // Beats keep the connection alive but are no request, so the receiver must still be waiting.
  EXPECT_FALSE(chatty_req.done());
  raw_write(io, *chatty_peer, no_body("PING"));
  ASSERT_TRUE(run_until(io, [&] { return chatty_req.done(); }));
  EXPECT_FALSE(*chatty_req.ec);
}

}  // namespace
