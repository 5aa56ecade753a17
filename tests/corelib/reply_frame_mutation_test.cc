// Damaged reply frames into a client end: the header line, marker block,
// short body and chunk frames of a server's reply, with bytes flipped,
// cut, inserted or sizes made huge, then the peer's close. The reply
// receiver gets a header or an error code, the body reads end with end of
// file or an error code, the bytes read never exceed what the peer sent,
// and nothing waits for more once the peer has closed. Seeded;
// TULK_MUTATION_ROUNDS sets the copies per valid reply.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corelib/connection.hh"
#include "testutil/body-reader.hh"
#include "testutil/model-random.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"
#include "testutil/reply-frames.hh"

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::client_end;
using tulk::connection::impl;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using namespace std::chrono_literals;

int rounds() {
  const char* v = std::getenv("TULK_MUTATION_ROUNDS");
  return v ? std::atoi(v) / 10 + 1 : 40;
}

using tulk_test::frames::chunk;
using tulk_test::frames::no_body;
// The server marks a short and a streamed body with type 1.
std::string short_body(const std::string& line, const std::string& body) {
  return tulk_test::frames::short_body(line, body, 1);
}
std::string streamed(const std::string& line, unsigned long long declared) {
  return tulk_test::frames::streamed(line, declared, 1);
}

// Replies as the server frames them.
std::vector<std::string> valid_replies() {
  const std::string body(3000, 'b');
  return {
      no_body("OK 2:Ann Example"),
      no_body("NO Not found."),
      "\n" + no_body("OK 500:321:322"),
      short_body("OK", "[B]\npattern=z<u$z>.webm\nsize=100 100 100\n"),
      streamed("OK", 5000) + chunk(body, false) + "\n" + chunk(body.substr(0, 2000), true),
      streamed("OK", 0) + chunk("", true),
  };
}

std::string damaged(tulk_test::model_random& r, std::string s) {
  const auto at = [&](std::size_t extra) {
    return static_cast<std::size_t>(r.below(static_cast<std::uint32_t>(s.size() + extra)));
  };
  for (int k = 1 + static_cast<int>(r.below(3)); k > 0; --k) {
    switch (r.below(5)) {
      case 0:
        s[at(0)] ^= static_cast<char>(1 << r.below(8));
        break;
      case 1:
        s.resize(at(1));
        break;
      case 2:
        s.insert(at(1), 1, static_cast<char>(r.below(256)));
        break;
      case 3: {  // a size field made huge
        const std::size_t p = at(0);
        s.replace(p, std::min<std::size_t>(2, s.size() - p), "\xff\xff");
        break;
      }
      default:
        s.insert(at(1), r.chance(50) ? "\n" : std::string("\x80\0\0\xff\xff", 5));
        break;
    }
    if (s.empty()) s = "\n";
  }
  return s;
}

class ReplyFrameMutation : public ::testing::Test {
 protected:
  asio::io_context io;
  tulk_test::TestCA ca;
  tulk_test::tls_loopback loop{ca};
};

TEST_F(ReplyFrameMutation, DamagedFramesEndInAReplyOrAnErrorOnceThePeerCloses) {
  tulk_test::model_random r(20261228);
  std::map<std::string, int> ends;
  const tulk_test::stderr_capture quiet;  // the receiver's lines on heartbeats
  for (const std::string& valid : valid_replies()) {
    for (int i = 0; i < rounds() && !HasFatalFailure(); ++i) {
      const std::string bytes = i == 0 ? valid : damaged(r, valid);
      SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 40)));
      tulk_test::tls_pair p = loop.connect(io);
      ASSERT_TRUE(p.client && p.server);
      client_end c(p.client);
      std::optional<error_code> sent;
      c->do_send_req(cbw::make<impl::SendHdrOp>([&](const error_code& ec) { sent = ec; },
                                                std::move(msg_hdr("GET.MODEL").hdr), nullptr));
      ASSERT_TRUE(tulk_test::run_until(io, [&] { return sent.has_value(); }));
      std::optional<error_code> got;
      std::uint32_t typ = 0;
      c->do_recv_reply(cbw::make<impl::RecvHdrOp>([&](const error_code& ec, const msg_hdr_in&) {
        got = ec;
        typ = c->typ();
      }));
      tulk_test::raw_write(io, *p.server, bytes);
      p.server->next_layer().close();
      ASSERT_TRUE(tulk_test::run_until(
          io, [&] { return got.has_value(); }, 10s))
          << "the reply waits on a closed peer";
      if (*got) {
        ++ends["header refused"];
        continue;
      }
      if (typ != 1) {
        ++ends["header only"];
        continue;
      }
      const tulk_test::body_read r = tulk_test::read_body(io, c, 10s);
      ASSERT_TRUE(r.ended) << "the body waits on a closed peer";
      EXPECT_LE(r.body.size(), bytes.size());
      ++ends[*r.end == asio::error::eof ? "whole body" : "body cut"];
      if (i == 0) {
        EXPECT_EQ(*r.end, error_code(asio::error::eof));
      }
    }
  }
  for (const auto& [what, n] : ends) std::printf("%s: %d\n", what.c_str(), n);
  EXPECT_GT(ends["header refused"], 0);
  EXPECT_GT(ends["whole body"], 0);
}

}  // namespace
