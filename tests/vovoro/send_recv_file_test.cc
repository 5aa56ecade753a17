/*
 * Exercises the sending and receiving of bodies over one TLS loopback connection, with the server
 * end driven through the library and the client end through raw wire bytes. A test first gives the
 * server a handler for its next request, then the client writes that request, and waiting for the
 * reply runs the io_context on which the server's handlers progress. The connection lasts for the
 * whole test, so a second exchange shows whether the session survived a failure or a refused body.
 * The final test checks the cutting of header text and needs no connection.
 */
#include "vovoro/send-recv-file.hh"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/streambuf.hh"
#include "corelib/wire-format.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"
#include "testutil/wire-client.hh"

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::connection::impl;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using tulk_test::raw_write;
using tulk_test::run_until;
using tulk_test::wire_reply;
using tulk_test::wire_request;

// Takes ints so that values such as 0xAA can be written plainly, and keeps zero bytes, at which a
// string made from a literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The second term shifts the sequence so that it doesn't repeat every 256 bytes: position 0 holds
// 0, position 256 holds 1 and position 4096 holds 16. Swapped or repeated 4 KiB chunks therefore
// change the content.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// A stream that fails on its first read.
class failing_buf : public std::streambuf {
 protected:
  // Bulk reads arrive here through sgetn. The exception's text joins "disk read" with the system's
  // message for EIO, which the failed-read test expects in its reply.
  std::streamsize xsgetn(char*, std::streamsize) override {
    throw std::system_error(EIO, std::generic_category(), "disk read");
  }
};

class SendRecvFile : public ::testing::Test {
 protected:
  // The next request on the server's end goes to fn.
  void on_request(std::function<void(tulk::server_end, const msg_hdr_in&)> fn) {
    // A plain pointer is enough for the call, because the handler captures its own server_end.
    // That one is then moved on to fn, so the handler can serve one request only.
    impl* c = end.get();
    c->do_recv_req(cbw::make<impl::RecvHdrOp>(
        [e = tulk::server_end(end), fn = std::move(fn)](const error_code& ec, const msg_hdr_in& h) mutable {
          ASSERT_FALSE(ec) << ec.message();
          fn(std::move(e), h);
        }));
  }

  // Sends a request without body and answers it with fn.
  wire_reply exchange(std::function<void(tulk::server_end)> fn) {
    // The handler is set before the client writes, so the server is ready for the request when
    // read_reply runs the io_context.
    on_request([fn = std::move(fn)](tulk::server_end e, const msg_hdr_in&) { fn(std::move(e)); });
    raw_write(io, *pair.client, wire_request("GET"));
    return read_reply();
  }


  wire_reply read_reply() { return tulk_test::read_wire_reply(io, *pair.client); }


  // Reads the request's body into out, then answers "OK".
  void read_then_answer(tulk::server_end e, std::optional<tulk::likely<tulk::mem_file>>& out,
                        std::uint64_t limit = tulk::max_body) {
    // Replies whether or not the read succeeded, so a test looks in out for the result. The
    // callback keeps a reference to out, which must outlive the exchange.
    tulk::read_stream(e, limit).async_wait(io.get_executor(),
                                           [this, &out, e](tulk::likely<tulk::mem_file>&& r) mutable {
                                             out.emplace(std::move(r));
                                             tulk::async_send_mem_file(io, msg_hdr("OK"), tulk::mem_file(),
                                                                       std::move(e));
                                           });
  }

  // The order of these members matters: the loopback needs the CA, the pair needs the loopback and
  // io, and end needs the pair. Destruction runs in reverse, so the connection ends go before io.
  tulk_test::TestCA ca;
  tulk_test::tls_loopback lb{ca};
  asio::io_context io;
  asio::thread_pool pool{2};
  tulk_test::tls_pair pair = lb.connect(io);
  tulk::server_end end{pair.server};
};

TEST_F(SendRecvFile, StreamsGoInlineUpTo4096BytesAndInSpanSizedChunksBeyond) {
  struct row {
    std::size_t size;
    char form;
    std::vector<std::size_t> chunks;  // data bytes of each chunk
  };
  // 512 * 4096 is 2097152 bytes. With 16 * 16384 and the last 1000, the sum is the size given in
  // the final row.
  std::vector<std::size_t> big(512, 4096);  // the first 2 MiB in 4 KiB pages
  big.insert(big.end(), 16, 16384);          // then at most 16 KiB a chunk
  big.push_back(1000);
  const row rows[] = {
      {0, 's', {}},
      {1, 's', {}},
      {4048, 's', {}},
      {4096, 's', {}},
      {4097, 'c', {4096, 1}},
      {10000, 'c', {4096, 4096, 1808}},
      {(2u << 20) + 16 * 16384 + 1000, 'c', big},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.size);
    const std::string content = pattern(w.size);
    const wire_reply r = exchange([&](tulk::server_end e) {
      tulk::async_send_file(io, pool, msg_hdr("OK"), std::make_unique<std::stringbuf>(content), std::move(e));
    });
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.line, "OK");
    EXPECT_EQ(r.form, w.form);
    EXPECT_EQ(r.length, w.size);
    EXPECT_TRUE(r.body == content);
    std::vector<std::size_t> sizes;
    // Each chunk is a pair of its final flag and its data size; the sizes are compared first, and
    // the loop below wants the flag on the last chunk alone.
    for (const auto& [final, n] : r.chunks) sizes.push_back(n);
    EXPECT_EQ(sizes, w.chunks);
    for (std::size_t i = 0; i < r.chunks.size(); ++i) EXPECT_EQ(r.chunks[i].first, i + 1 == r.chunks.size()) << i;
  }
}

TEST_F(SendRecvFile, MemoryFilesAlwaysStream) {
  for (std::size_t size : {0, 4, 5000}) {
    tulk::mutable_mem_file m;
    m.append(pattern(size));
    tulk::mem_file file(std::move(m));
    const wire_reply r = exchange([&](tulk::server_end e) {
      tulk::async_send_mem_file(io, msg_hdr("OK"), tulk::mem_file(file), std::move(e));
    });
    ASSERT_TRUE(r.complete);
    // Even 0 and 4 bytes go out in chunks, where a stream of that size would be sent inline.
    EXPECT_EQ(r.form, 'c');
    EXPECT_EQ(r.length, size);
    EXPECT_TRUE(r.body == pattern(size));
    // An empty file still sends one final chunk without data, which tells the client that the body
    // has ended.
    if (size == 0) {
      EXPECT_EQ(r.chunks, (std::vector<std::pair<bool, std::size_t>>{{true, 0}}));
    }
  }
}

TEST_F(SendRecvFile, AFailedReadIsAnsweredBeforeAnyHeader) {
  const wire_reply r = exchange([&](tulk::server_end e) {
    tulk::async_send_file(io, pool, msg_hdr("OK"), std::make_unique<failing_buf>(), std::move(e));
  });
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.form, 'n');
  // The line carries the exception's text after "ERR", and nothing of the "OK" header was sent
  // before it.
  EXPECT_EQ(r.line, "ERR disk read: Input/output error");
  // The session goes on.
  const wire_reply again = exchange([&](tulk::server_end e) {
    tulk::async_send_file(io, pool, msg_hdr("OK"), std::make_unique<std::stringbuf>("fine"), std::move(e));
  });
  EXPECT_EQ(again.body, "fine");
}

TEST_F(SendRecvFile, BodiesAreReadWholeOrDropped) {
  struct row {
    std::string request;
    std::string body;
  };
  // The third row cuts this into 16384, 16384 and 37232 bytes, so the pieces have to be joined
  // again in order.
  const std::string big = pattern(70000);
  const row rows[] = {
      {wire_request("PUT", {"ab", "", "cdef"}), "abcdef"},
      {wire_request("PUT", {""}), ""},
      {wire_request("PUT", {big.substr(0, 16384), big.substr(16384, 16384), big.substr(32768)}), big},
      {"PUT\n" + bytes({0xAA, 0, 0, 0, 1, 0, 3}) + "xyz", "xyz"},
      {"PUT\n" + bytes({0xAA, 0, 0, 0, 1, 0, 0}), ""},
  };
  for (const row& w : rows) {
    std::optional<tulk::likely<tulk::mem_file>> got;
    on_request([&](tulk::server_end e, const msg_hdr_in&) {
      ASSERT_EQ(e.typ(), 1u);
      read_then_answer(std::move(e), got);
    });
    raw_write(io, *pair.client, w.request);
    ASSERT_TRUE(read_reply().complete);
    // The outer optional tells that the callback ran, the inner value that the read succeeded.
    ASSERT_TRUE(got && got->has_value());
    const tulk::mem_file& f = got->get();
    std::string text;
    // A mapped span starts at off and may end before the file does, so the loop moves on by the
    // span's own size until the whole length is covered.
    for (std::uint64_t off = 0; off < f.length();) {
      const auto span = f.map(off);
      text.append(span.data(), span.size());
      off += span.size();
    }
    EXPECT_TRUE(text == w.body) << w.body.size();
  }
  // A refusal drops the body; the next request comes through.
  on_request([&](tulk::server_end e, const msg_hdr_in&) {
    // Without this the 140000 body bytes would still stand on the connection ahead of the next
    // request.
    tulk::discard_input(e);
    tulk::async_send_mem_file(io, msg_hdr("NO"), tulk::mem_file(), std::move(e));
  });
  raw_write(io, *pair.client, wire_request("PUT", tulk_test::wire_chunks(big + big)));
  EXPECT_EQ(read_reply().line, "NO");
  EXPECT_EQ(exchange([&](tulk::server_end e) {
              tulk::async_send_mem_file(io, msg_hdr("OK"), tulk::mem_file(), std::move(e));
            }).line,
            "OK");
}

TEST_F(SendRecvFile, TooBigABodyFailsAtItsLimitAndTheConnectionClosesAfterTheReply) {
  std::optional<tulk::likely<tulk::mem_file>> got;
  on_request([&](tulk::server_end e, const msg_hdr_in&) {
    tulk::read_stream(e, 50000).async_wait(io.get_executor(), [this, &got, e](tulk::likely<tulk::mem_file>&& r) mutable {
      got.emplace(std::move(r));
      tulk::async_send_mem_file(io, msg_hdr("ERR"), tulk::mem_file(), std::move(e));
    });
  });
  // Far more than the limit is on its way; the server stops reading, so
  // the write ends with the close.
  auto request = std::make_shared<std::string>(wire_request("PUT", std::vector<std::string>(40, pattern(16000))));
  // The client writes 40 * 16000 = 640000 bytes while the reply is being read. The handler holds
  // the request because the buffer merely refers to it, and it ignores the error that the close
  // brings.
  asio::async_write(*pair.client, asio::buffer(*request), [request](const error_code&, std::size_t) {});
  const wire_reply r = read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.line, "ERR");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), std::make_error_code(std::errc::file_too_large));
  EXPECT_FALSE(read_reply().complete);  // closed
  // The connection and its parked receiver are gone; nothing stays held.
  io.run_for(std::chrono::milliseconds(50));
  // The fixture still holds its own server_end, so the state can be read after the close.
  EXPECT_EQ(end->recv_state(), tulk::connection::ConnStErr);
}

TEST_F(SendRecvFile, BodyBudgetRefusesWhatWouldPassItAndIsGivenBackWithTheBody) {
  tulk::body_budget budget(40000);
  std::optional<tulk::likely<tulk::held_body>> got;
  on_request([&](tulk::server_end e, const msg_hdr_in&) {
    tulk::read_body(e, 1u << 20, budget).async_wait(io.get_executor(), [&got](tulk::likely<tulk::held_body>&& r) {
      got.emplace(std::move(r));
    });
  });
  const std::string piece = pattern(16000);
  raw_write(io, *pair.client, wire_request("PUT", {piece, piece}));
  while (!got) io.run_one();
  ASSERT_TRUE(got->has_value());
  // Two pieces of 16000 fit the budget of 40000, and exactly their length is charged while the
  // body is held.
  EXPECT_EQ(got->get().file.length(), 32000u);
  EXPECT_EQ(budget.used(), 32000u);
  {
    // A second body meanwhile finds only 8000 bytes of room.
    tulk::budget_share other(budget);
    // 32000 + 8000 reaches the limit exactly and is allowed; one byte more is refused and leaves
    // the used amount as it was.
    EXPECT_TRUE(other.grow(8000));
    EXPECT_FALSE(other.grow(1));
    EXPECT_EQ(budget.used(), 40000u);
  }
  got.reset();
  // Zero shows that both shares came back: the 8000 when the inner block ended and the 32000 with
  // the body.
  EXPECT_EQ(budget.used(), 0u);
}

TEST(HeaderText, CutsAtTheLimitOutsideCharactersAndBlanksControls) {
  EXPECT_EQ(tulk::header_text("a\nb\tc", 5), "a b c");
  // The expected lengths fit a total of 512 bytes from which the second argument is taken: 512 -
  // 12 leaves 500.
  EXPECT_EQ(tulk::header_text(std::string(600, 'x'), 12), std::string(500, 'x'));
  // "é" is two bytes: the cut falls before it rather than inside.
  const std::string accents = std::string(499, 'x') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(tulk::header_text(accents, 12), std::string(499, 'x'));
  // An argument beyond that total leaves no room, and the result is empty rather than a count
  // wrapped below zero.
  EXPECT_EQ(tulk::header_text("abc", 600), "");
}

}  // namespace
