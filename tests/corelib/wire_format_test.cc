#include "corelib/connection.hh"
#include "corelib/model.hh"
#include "corelib/wire-format.hh"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using tulk::connection::MAX_HEADER;
using tulk::connection::msg_hdr;
using tulk::connection::impl;
using tulk::connection::wire_PRIV::hdr_info_base;
using tulk::connection::wire_PRIV::MsgHdr;

std::string stored(const MsgHdr& h) { return std::string(h.buf.get(), std::min<std::size_t>(h.length, MAX_HEADER)); }

TEST(WireFormat, HeaderLinesFormatTagBlankAndColonJoinedArguments) {
  msg_hdr none("GET.CATALOG");
  EXPECT_EQ(stored(none.hdr), "GET.CATALOG\n");
  EXPECT_EQ(none.hdr.length, 12u);
  EXPECT_EQ(none.hdr.tag_end, 11u);
  EXPECT_EQ(none.hdr.line_end, 11u);

  msg_hdr two("TAG", 7u, "x");
  EXPECT_EQ(stored(two.hdr), "TAG 7:x\n");
  EXPECT_EQ(two.hdr.tag_end, 3u);
  EXPECT_EQ(two.hdr.line_end, 7u);

  const std::string user = "ann", pass = "p:w";
  msg_hdr texts("LOGIN", user, pass);
  EXPECT_EQ(stored(texts.hdr), "LOGIN ann:p:w\n") << "a ':' inside a text is not escaped";

  msg_hdr commit("COMMIT", tulk::delta_type::add_prop_, 120ull, 0ull);
  EXPECT_EQ(stored(commit.hdr), "COMMIT 1026:120:0\n");
}

TEST(WireFormat, IntegersInDecimal) {
  struct Case {
    std::string want;
    void (*fmt)(MsgHdr&);
  } cases[] = {
      {"0", [](MsgHdr& h) { impl::do_format_int(h, 0u); }},
      {"18446744073709551615", [](MsgHdr& h) { impl::do_format_int(h, ULLONG_MAX); }},
      {"-5", [](MsgHdr& h) { impl::do_format_int(h, -5); }},
      {"-9223372036854775808", [](MsgHdr& h) { impl::do_format_int(h, LLONG_MIN); }},
      {"-2147483648", [](MsgHdr& h) { impl::do_format_int(h, INT_MIN); }},
      {"4294967295", [](MsgHdr& h) { impl::do_format_int(h, UINT_MAX); }},
      {"1000", [](MsgHdr& h) { impl::do_format_int(h, 1000ll); }},
  };
  for (const auto& c : cases) {
    MsgHdr h;
    c.fmt(h);
    EXPECT_EQ(stored(h), c.want);
  }
}

TEST(WireFormat, OverlongLineKeepsItsTrueLengthButStoresOnlyTheLimit) {
  const std::string name(600, 'n');
  msg_hdr h("SELECT", name);
  EXPECT_EQ(h.hdr.length, 6u + 1 + 600 + 1);
  EXPECT_EQ(h.hdr.line_end, 607u);
  EXPECT_EQ(stored(h.hdr), "SELECT " + std::string(505, 'n'));
  for (std::size_t i = MAX_HEADER; i < tulk::connection::HDR_BUF_SIZE; ++i)
    ASSERT_EQ(h.hdr.buf[i], '\0') << "byte " << i << " stored beyond the limit";
}

TEST(WireFormat, SendOpsAppendTheBaseMarkerBlock) {
  // The op as a caller makes it, with a callback that is never called.
  auto make = [](auto&&... a) {
    return tulk::cb_wrapper_PRIV::make<impl::SendHdrOp>([](const boost::system::error_code&) {}, std::move(a)...);
  };
  auto block = [](const impl::SendHdrOp& op) {
    return std::string(op.hdr.buf.get() + op.marker_pos, op.total - op.marker_pos);
  };
  {
    auto p = make(std::move(msg_hdr("OK").hdr), nullptr);
    const auto& op = *p;
    EXPECT_EQ(op.marker_pos, 3u);
    EXPECT_EQ(block(op), std::string("\xC0  ", 3));
  }
  {
    auto p = make(std::move(msg_hdr("OK").hdr), static_cast<unsigned short>(0x102), std::string_view("hello"));
    const auto& op = *p;
    EXPECT_EQ(block(op), std::string("\xA0  \x01\x02\x00\x05", 7));
    EXPECT_EQ(op.body, "hello");
  }
  {
    auto p = make(std::move(msg_hdr("FILE", 10000).hdr), static_cast<unsigned short>(1), 0x0102030405060708ull);
    const auto& op = *p;
    EXPECT_EQ(block(op), std::string("\x90  \x00\x01\x01\x02\x03\x04\x05\x06\x07\x08", 13));
  }
  {
    // A line of exactly 512 bytes with its LF carries its whole block.
    auto p = make(std::move(msg_hdr("X", std::string(MAX_HEADER - 3, 'a')).hdr), static_cast<unsigned short>(1), 20000ull);
    const auto& op = *p;
    EXPECT_EQ(op.marker_pos, MAX_HEADER);
    EXPECT_EQ(static_cast<unsigned char>(op.hdr.buf[MAX_HEADER]), 0x90);
    EXPECT_EQ(op.total, MAX_HEADER + 13);
  }
}

TEST(WireFormat, ParseTable) {
  struct Case {
    std::string line;
    bool ok;
    std::uint32_t tag_len = 0, arg_off = 0;
  } cases[] = {
      {"A.B.C", true, 5, 5},
      {"OK", true, 2, 2},
      {"X", true, 1, 1},
      {"TAG   a:b", true, 3, 6},
      {"TAG\ta:b", true, 3, 4},
      {"TAG \t\r\v\fx", true, 3, 8},
      {"TAG ", true, 3, 4},
      {"GET.COMMITS 12", true, 11, 12},
      {"a1.b2 x", true, 5, 6},
      {"", true, 0, 0},
      {"A..B", false},
      {"A.", false},
      {"1ABC", false},
      {".A", false},
      {"TAG:x", false},
      {" TAG", false},
      {"TA-G x", false},
      {std::string("T\0G", 3), false},
      {"A. x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    hdr_info_base h;
    const bool ok = h.parse(c.line.data(), c.line.data() + c.line.size());
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(h.len, c.line.size());
    EXPECT_EQ(h.tag_len, c.tag_len);
    EXPECT_EQ(h.arg_off, c.arg_off);
  }
}

TEST(WireFormat, ArgumentsKeepEveryByteAfterTheBlanks) {
  const std::string line = std::string("NO  a\0b: c\x80", 11);
  hdr_info_base h;
  ASSERT_TRUE(h.parse(line.data(), line.data() + line.size()));
  EXPECT_EQ(h.tag(), "NO");
  EXPECT_EQ(h.args(), std::string_view("a\0b: c\x80", 7));
  EXPECT_EQ(h.text(), line);
}

TEST(WireFormat, TagIsComparesTheWholeTag) {
  const std::string line = "GET.CATALOG x";
  hdr_info_base h;
  ASSERT_TRUE(h.parse(line.data(), line.data() + line.size()));
  EXPECT_TRUE(h.tag_is("GET.CATALOG"));
  EXPECT_FALSE(h.tag_is("GET"));
  EXPECT_FALSE(h.tag_is("GET.CATALOGS"));
  EXPECT_FALSE(h.tag_is("get.catalog"));
}

}  // namespace
