/*
 * Pins the byte format of the serialized records and the way they move through a stream. Records
 * are encoded and compared with bytes written by hand, then decoded over an object that already
 * holds other values, so a field the load forgets shows up. A chunky_streambuf stands in for the
 * stream where piece sizes, refused writes or stepping back matter. Further tests feed the decoder
 * overlong numbers, impossible counts and cut records, and the last one sends random records of
 * each kind through save and load.
 */
#include "corelib/serializer.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "testutil/chunky-streambuf.hh"
#include "corelib/commit.hh"
#include "corelib/model-records.hh"
#include "corelib/model.hh"
#include "testutil/model-random.hh"

namespace {

namespace ser = tulk::Serializer_PRIV_v0;
using tulk::commit_history;
using tulk::commit_info;
using tulk::delta;
using tulk::delta_type;
using tulk::model_state;
using tulk::node_attr;
using tulk_test::chunky_streambuf;
using tulk_test::encode;
using tulk_test::load_any;
using tulk_test::save_any;

// Takes the bytes as unsigned char, since a negative char would index outside digits. Blanks go
// between pairs only, so the result can be compared directly with the golden strings.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Reverses hex(): each step of three passes two digits and the blank, and the last pair needs no
// blank after it.
std::string unhex(std::string_view h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 3) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. Zero still gives one byte. Being separate from the serializer, it lets expected bytes be
// built without the code under test.
std::string leb(std::uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s += static_cast<char>((v & 0x7f) | 0x80);
  return s + static_cast<char>(v);
}

// Tail values are added oldest first, though the encoding lists them newest first. A base of 0
// leaves the history as constructed.
commit_history history(std::uint32_t base, std::initializer_list<std::uint32_t> ascending_tail) {
  commit_history h;
  if (base) h.body_count(base);
  for (std::uint32_t v : ascending_tail) h.add_tail(v);
  return h;
}

// Something to load over, so that a load must replace every field.
template <class T>
T dirty() {
  if constexpr (std::is_integral_v<T>) {
    return T{42};
  } else if constexpr (std::is_same_v<T, std::array<std::int32_t, 3>>) {
    return {9, 9, 9};
  } else {
    tulk_test::model_random r(7);
    // A random record can equal the default one, which would hide a load that leaves fields alone,
    // so drawing goes on until it differs.
    T v = r.make<T>();
    while (v == T{}) v = r.make<T>();
    return v;
  }
}

// Holds the typed work in two functions, so records of different types fit in one array.
struct golden_case {
  std::string name;
  std::string bytes_hex;
  std::function<std::string()> encode;
  std::function<testing::AssertionResult(const std::string&)> decodes_back;
};

template <class T>
golden_case golden(std::string name, const T& v, std::string bytes_hex) {
  // Both functions keep their own copy of v, because they run after the call's arguments are gone.
  return {std::move(name), std::move(bytes_hex), [v] { return encode(v); },
          [v](const std::string& bytes) -> testing::AssertionResult {
            T got = dirty<T>();
            std::stringbuf sb(bytes);
            if (!load_any(got, sb)) return testing::AssertionFailure() << "load failed";
            if (!(got == v)) return testing::AssertionFailure() << "decoded value differs";
            // A load must use up exactly its record; unread bytes mean it stopped early.
            if (sb.in_avail() != 0) return testing::AssertionFailure() << "bytes left unread";
            return testing::AssertionSuccess();
          }};
}

TEST(SerializerBytes, GoldenEncodings) {
  // Coordinates are stored as differences from the previous point, with the sign folded into the
  // lowest bit. The first x, 1024, becomes 2048 (80 10); the second is 6 more and becomes 12 (0C),
  // and y falls by 6 and becomes 11 (0B).
  delta<tulk::add_edge_> edge{{1, 0}, {2, 0}, {node_attr({1024, -1024, 0}, 0x21), node_attr({1030, -1030, 0}, 0x21)}};
  // The step from the largest to the smallest int32 wraps to +1 and is stored as 02. The
  // attributes 0x21 and 0x20 give 21 and then 01, the exclusive or with the one before.
  delta<tulk::add_edge_> wrap{{}, {}, {node_attr({2147483647, 0, 0}, 0x21), node_attr({-2147483647 - 1, 0, 0}, 0x20)}};
  // The number beside each point is differenced as well: going from 0 to 1 ends the record with
  // 02.
  delta<tulk::add_patch_> patch{{}, {}, {{node_attr({0, 0, 0}, 0x21), 0}, {node_attr({1024, 0, 0}, 0x21), 1}}};
  // Node ids start plain and continue as differences: 10 and 11 become 0A and 02.
  model_state state{7, {{{10, 11}, {node_attr({0, 0, 0}, 0x21), node_attr({1, 1, 1}, 0x21)}}}, {}, {}};
  const golden_case cases[] = {
      golden("commit header", commit_info{1, "ab", 1000, 5, delta_type::add_edge_}, "01 02 61 62 E8 07 05 81 08"),
      golden("history, tail newest first", history(3, {5, 7}), "03 02 07 05"),
      golden("empty history", commit_history{}, "00 00"),
      golden("proofread_ differences", delta<tulk::proofread_>{{5, 3, 10}}, "03 05 03 0E"),
      golden("reset_proofread_ plain words", delta<tulk::reset_proofread_>{{5, 3}, {}}, "02 05 03 00"),
      golden("reset_proofread_0_ nodes first", delta<tulk::reset_proofread_0_>{{3, 1}, {{2, "k"}}}, "02 03 03 01 02 01 6B"),
      golden("del_patch_ props first", delta<tulk::del_patch_>{{{4, "a"}}, {7, 5}}, "01 04 01 61 02 07 03"),
      golden("chg_prop_", delta<tulk::chg_prop_>{9, "k=v"}, "09 03 6B 3D 76"),
      golden("add_prop_ point not differenced", delta<tulk::add_prop_>{{}, node_attr({-1, 2, 3}, 0x3802), "x"},
             "00 00 01 04 06 82 70 01 78"),
      golden("add_edge_", edge, "01 00 02 00 02 80 10 FF 0F 00 21 0C 0B 00 00"),
      golden("differences wrap at 32 bits", wrap, "00 00 00 00 02 FE FF FF FF 0F 00 00 21 02 00 00 01"),
      golden("add_patch_ parent differenced", patch, "00 00 02 00 00 00 21 00 80 10 00 00 00 02"),
      golden("model state", state, "07 01 02 0A 02 02 00 00 00 21 02 02 02 00 00 00"),
      golden("empty model state", model_state{}, "00 00 00 00"),
      golden("127", std::uint32_t{127}, "7F"),
      golden("128", std::uint32_t{128}, "80 01"),
      golden("uint32 max", std::uint32_t{4294967295u}, "FF FF FF FF 0F"),
      golden("uint64 max", std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"),
      golden("int32 min", std::numeric_limits<std::int32_t>::min(), "FF FF FF FF 0F"),
      golden("int32 -1, 1, -2", std::array<std::int32_t, 3>{-1, 1, -2}, "01 02 03"),
      golden("uint16 max", std::uint16_t{65535}, "FF FF 03"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are held against the same literal, so an encoder and a decoder that share a
    // mistake still fail.
    EXPECT_EQ(hex(c.encode()), c.bytes_hex);
    EXPECT_TRUE(c.decodes_back(unhex(c.bytes_hex)));
  }
}

// A commit header whose `when` (a ten-byte varint) starts at the given
// offset of the record, with the record's bytes built by hand.
struct straddling_header {
  commit_info info;
  std::string bytes;

  explicit straddling_header(std::size_t when_at) {
    // Holds only while the length takes two bytes, that is for who_len from 128 to 16383.
    const std::size_t who_len = when_at - 3;  // id (1 byte) and a two-byte length before it
    info = {5, std::string(who_len, 'w'), std::numeric_limits<std::uint64_t>::max(), 300, delta_type::add_patch_};
    // A leading 0x80 looks like an unfinished varint and a final NUL like the end of a C string,
    // so the text must be carried by its length alone.
    info.who[0] = '\x80';
    info.who[who_len - 1] = '\0';
    bytes = "\x05" + leb(who_len) + info.who + leb(info.when) + leb(300) + leb(1028);
  }
};

TEST(SerializerStream, PiecesAreWholeBlocksAndVarintsStraddleThem) {
  // Pieces are 4076 bytes. At 4066 the ten-byte varint ends exactly with the first piece, at 4067
  // its last byte falls into the second, and at 4076 it starts there. The larger offsets do the
  // same around 8152.
  for (std::size_t at : {4066, 4067, 4070, 4074, 4075, 4076, 4077, 8150, 8151, 8152, 8160}) {
    SCOPED_TRACE(at);
    const straddling_header h(at);
    chunky_streambuf out;
    EXPECT_TRUE(h.info.save(out));
    EXPECT_EQ(out.output(), h.bytes);
    ASSERT_FALSE(out.put_pieces.empty());
    for (std::size_t i = 0; i + 1 < out.put_pieces.size(); ++i) EXPECT_EQ(out.put_pieces[i], 4076u) << i;
    EXPECT_GT(out.put_pieces.back(), 0u);
  }
}

TEST(SerializerStream, LoadStopsAfterItsRecordAcrossBlockBoundaries) {
  // Loading works in blocks of 4096. At 4086 the varint fills the block to its end, at 4090 it is
  // split and at 4096 it opens the next block; the last offsets repeat this around 8192.
  for (std::size_t at : {4080, 4086, 4090, 4093, 4095, 4096, 4097, 8180, 8187, 8192}) {
    SCOPED_TRACE(at);
    const straddling_header h(at);
    const delta<tulk::proofread_> next{{1, 2, 3}};
    chunky_streambuf in(h.bytes + encode(next) + "tail", 1 + at % 13);
    commit_info got;
    ASSERT_TRUE(got.load(in));
    EXPECT_EQ(got, h.info);
    // The load reads whole blocks and so takes in bytes of the next record. It has to step back to
    // the end of its own, or the second load below would start in the wrong place.
    EXPECT_EQ(in.position(), h.bytes.size());
    delta<tulk::proofread_> got_next;
    ASSERT_TRUE(tulk::delta_traits<tulk::proofread_>::load(got_next, in));
    EXPECT_EQ(got_next, next);
    for (auto n : in.get_requests) EXPECT_EQ(n, 4096);
  }
}

TEST(SerializerStream, RefusedWriteThrowsAndKeepsEarlierPieces) {
  tulk_test::model_random r(3);
  const delta<tulk::add_edge_> big{{}, {}, r.chain(3000)};
  // The encoding must span more than two pieces, so that the limit of 5000 falls inside the second
  // one.
  ASSERT_GT(encode(big).size(), 2 * 4076u);
  for (std::size_t limit : {0, 100, 4076, 5000}) {
    SCOPED_TRACE(limit);
    chunky_streambuf out;
    out.accept_limit = limit;
    try {
      tulk::delta_traits<tulk::add_edge_>::save(big, out);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed to write");
    }
    // Bytes accepted before the refusal stay written: with a limit of 5000, one full piece and 924
    // bytes of the next.
    EXPECT_EQ(out.output(), encode(big).substr(0, limit));
  }
}

TEST(SerializerStream, StreamThatCannotStepBack) {
  const std::string bytes = encode(commit_info{1, "ab", 1000, 5, delta_type::add_edge_});
  chunky_streambuf exact(bytes);
  exact.can_seek = false;
  commit_info c;
  EXPECT_TRUE(c.load(exact));  // nothing to give back

  // Here the block also takes in four bytes that are not part of the record. They cannot be given
  // back, which raises std::logic_error instead of a false result.
  chunky_streambuf longer(bytes + "more");
  longer.can_seek = false;
  try {
    c.load(longer);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "adsf");
  }
}

TEST(SerializerDecode, RefusesVarintsBeyondTheirField) {
  // The last byte a field may use has few free bits: 0F in the fifth byte for uint32, 03 in the
  // third for uint16, 01 in the tenth for uint64. Zero bytes follow the long numbers to complete
  // the record, so a refusal comes from the width and not from missing input.
  const struct {
    const char* name;
    std::string bytes;
    ser::load_result want;
  } cases[] = {
      {"uint32 max", unhex("FF FF FF FF 0F 00 00 00 00"), ser::load_result::complete},
      {"uint32 in six bytes", unhex("80 80 80 80 80 00 00 00 00 00"), ser::load_result::refused},
      {"uint32 with bit 32", unhex("FF FF FF FF 1F 00 00 00 00"), ser::load_result::refused},
      {"uint16 max", unhex("00 00 00 00 FF FF 03"), ser::load_result::complete},
      {"uint16 with bit 16", unhex("00 00 00 00 80 80 04"), ser::load_result::refused},
      {"uint16 in four bytes", unhex("00 00 00 00 80 80 80 00"), ser::load_result::refused},
      {"uint64 max", unhex("00 00 FF FF FF FF FF FF FF FF FF 01 00 00"), ser::load_result::complete},
      {"uint64 with bit 64", unhex("00 00 FF FF FF FF FF FF FF FF FF 02 00 00"), ser::load_result::refused},
      {"uint64 in eleven bytes", unhex("00 00 80 80 80 80 80 80 80 80 80 80 00 00 00"), ser::load_result::refused},
      {"string length in eleven bytes", unhex("00 80 80 80 80 80 80 80 80 80 80 00 00 00 00"), ser::load_result::refused},
      {"non-minimal but in width", unhex("80 00 80 80 00 00 00 00"), ser::load_result::complete},
      {"ends inside a varint", unhex("00 00 00 00 80"), ser::load_result::truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stringbuf sb(c.bytes);
    commit_info info;
    // Uses decode() because load() returns only true or false and would not tell refused from
    // truncated.
    EXPECT_EQ(ser::decode(sb, info), c.want);
  }

  delta<tulk::add_edge_> e;
  // Four zero bytes and a count of one point come first, then an x coordinate spread over six
  // bytes, one more than 32 bits can need.
  std::stringbuf coord(unhex("00 00 00 00 01 80 80 80 80 80 00 00 00 00"));
  EXPECT_EQ(ser::decode(coord, e), ser::load_result::refused);
}

TEST(SerializerDecode, RefusesCountsTheInputCannotHold) {
  // A count is refused as soon as the rest of the input is too short for it. In the last case two
  // points need at least eight bytes, four numbers each, and only seven are left.
  const struct {
    const char* name;
    std::string bytes;
  } states[] = {
      {"2^63 edges", unhex("00 FF FF FF FF FF FF FF FF 7F")},
      {"2^32 logs", unhex("00 00 80 80 80 80 10")},
      {"one edge, 2^40 nodes", unhex("00 01 80 80 80 80 80 20 00 00")},
      {"prop text of 2^62 bytes", unhex("00 00 00 01 05 80 80 80 80 80 80 80 80 40")},
      {"two points where one is", unhex("00 01 00 02 00 00 00 00 00 00 00")},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.name);
    std::stringbuf sb(c.bytes);
    model_state m;
    EXPECT_EQ(ser::decode(sb, m), ser::load_result::refused);
  }
}

TEST(SerializerDecode, HistoryAndStateKeepTheirInvariants) {
  // After the base and the tail length, values must fall strictly and stay above the base: 7, 5
  // over 3 is good, while 5, 7, a repeated 7, or a 3 or 2 over base 3 is refused.
  const struct {
    std::string hex;
    bool ok;
  } histories[] = {
      {"03 02 07 05", true}, {"03 02 05 07", false}, {"03 01 03", false}, {"03 01 02", false},
      {"03 02 07 07", false}, {"00 01 01", true},    {"03 00", true},
  };
  for (const auto& c : histories) {
    SCOPED_TRACE(c.hex);
    std::stringbuf sb(unhex(c.hex));
    commit_history h;
    EXPECT_EQ(h.load(sb), c.ok);
  }
  // One edge with one node id and no point.
  std::stringbuf sb(unhex("00 01 01 05 00 00 00"));
  // The bytes are complete and the counts fit, so the refusal comes from the rule that an edge has
  // a point.
  model_state m;
  EXPECT_FALSE(m.load(sb));
}

TEST(SerializerDecode, EveryPrefixOfARecordFails) {
  tulk_test::model_random r(11);
  model_state m = r.make<model_state>();
  while (encode(m).size() < 9000) m.edges.push_back({r.ids(100), r.chain(100)});
  const std::string bytes = encode(m);
  // Lengths below 80 and those near a multiple of 4096 are tried one by one, because field and
  // block ends lie there; elsewhere steps of 37 keep the test short.
  for (std::size_t len = 0; len < bytes.size(); len += (len < 80 || len % 4096 > 4000 || len % 4096 < 100) ? 1 : 37) {
    std::stringbuf sb(bytes.substr(0, len));
    model_state got;
    EXPECT_FALSE(got.load(sb)) << len;
  }
  std::stringbuf whole(bytes);
  model_state got;
  // Shows that the prefixes failed for being cut and not because the record itself was bad.
  EXPECT_TRUE(got.load(whole));
  EXPECT_EQ(got, m);
}

// Random records of one kind, saved one after another through the library's
// entry points and loaded back from the same stream, in batches; some
// batches go through a stream that hands out odd-sized pieces.
template <class T>
class SerializerRoundTrip : public testing::Test {};

using Records = testing::Types<commit_info, commit_history, model_state, delta<tulk::add_edge_>,
                               delta<tulk::add_prop_>, delta<tulk::chg_prop_>, delta<tulk::add_patch_>,
                               delta<tulk::del_patch_>, delta<tulk::proofread_>, delta<tulk::reset_proofread_0_>,
                               delta<tulk::reset_proofread_>>;
// A type in this list needs support in model_random::make, save_any and load_any, and an equality
// operator.
TYPED_TEST_SUITE(SerializerRoundTrip, Records);

TYPED_TEST(SerializerRoundTrip, HundredThousandRecords) {
  using T = TypeParam;
  constexpr int batches = 100, per_batch = 1000;
  // Seeding from the type's name gives each record kind its own sequence, which repeats from run
  // to run with the same compiler and library.
  tulk_test::model_random r(std::hash<std::string>{}(typeid(T).name()));
  std::size_t big = 0;
  for (int b = 0; b < batches; ++b) {
    std::vector<T> recs;
    for (int i = 0; i < per_batch; ++i) recs.push_back(r.make<T>());
    const bool chunky = b % 10 == 0;
    std::string bytes;
    if (chunky) {
      chunky_streambuf out;
      for (const T& v : recs) {
        // Each save ends with its own, possibly short, piece. Counting from here checks that the
        // pieces before this record's last one are full.
        const std::size_t before = out.put_pieces.size();
        ASSERT_TRUE(save_any(v, out));
        for (std::size_t i = before; i + 1 < out.put_pieces.size(); ++i) ASSERT_EQ(out.put_pieces[i], 4076u);
        big += out.put_pieces.size() - before > 1;
      }
      bytes = out.output();
    } else {
      std::stringbuf out;
      for (const T& v : recs) {
        const auto before = out.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
        ASSERT_TRUE(save_any(v, out));
        // A stringbuf keeps no list of pieces, so a record longer than one piece is recognised by
        // its size.
        big += out.pubseekoff(0, std::ios_base::cur, std::ios_base::out) - before > 4076;
      }
      bytes = out.str();
    }
    // One object takes the records in turn, so whatever a load leaves from the previous record
    // breaks the comparison. A failed ASSERT here leaves only this lambda, and the batches go on.
    auto check = [&](std::streambuf& in) {
      T got = dirty<T>();
      for (const T& v : recs) {
        ASSERT_TRUE(load_any(got, in));
        ASSERT_EQ(got, v);
      }
      EXPECT_FALSE(load_any(got, in));  // nothing left
    };
    if (chunky) {
      chunky_streambuf in(bytes, 1 + r.below(5000));
      check(in);
    } else {
      std::stringbuf in(bytes);
      check(in);
    }
  }
  // Small records alone would pass without testing the joins between pieces, so the random data
  // must have produced enough large ones.
  EXPECT_GT(big, 10u) << "too few records span several pieces";
}

}  // namespace
