// Hostile input into every decoder: random bytes, damaged encodings and
// bodies that claim huge counts. Nothing may crash, and a decode may not
// allocate much more than its input could fill. The program counts live
// heap bytes through its own operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <typeinfo>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "corelib/serializer.hh"
#include "corelib/snapshot-load.hh"
#include "testutil/chunky-streambuf.hh"
#include "testutil/model-random.hh"
#include "testutil/heap-peak.hh"

using tulk_test::peak_watch;

namespace {

namespace ser = tulk::Serializer_PRIV_v0;
using tulk_test::chunky_streambuf;
using tulk_test::encode;
using tulk_test::load_any;
using tulk_test::model_random;

constexpr std::size_t MiB = std::size_t{1} << 20;

std::string unhex(std::string_view h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 3) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

template <class T>
class SerializerFuzz : public testing::Test {};

using Records = testing::Types<tulk::commit_info, tulk::commit_history, tulk::model_state,
                               tulk::delta<tulk::add_edge_>, tulk::delta<tulk::add_prop_>,
                               tulk::delta<tulk::chg_prop_>, tulk::delta<tulk::add_patch_>,
                               tulk::delta<tulk::del_patch_>, tulk::delta<tulk::proofread_>,
                               tulk::delta<tulk::reset_proofread_0_>, tulk::delta<tulk::reset_proofread_>>;
TYPED_TEST_SUITE(SerializerFuzz, Records);

// Decodes bytes and checks what must hold whatever they are: the stream
// is never read past its end, memory stays near the input's size, and a
// record that decodes re-encodes to bytes that decode to it again.
template <class T>
void decode_hostile(const std::string& bytes, std::streamsize claim_ahead = 0) {
  T v;
  bool ok;
  std::size_t pos;
  {
    const peak_watch watch;
    if (claim_ahead) {
      chunky_streambuf in(bytes, 4096);
      in.claim_ahead = claim_ahead;
      ok = load_any(v, in);
      pos = in.position();
    } else {
      std::stringbuf in(bytes);
      ok = load_any(v, in);
      pos = static_cast<std::size_t>(in.pubseekoff(0, std::ios_base::cur, std::ios_base::in));
    }
    ASSERT_LT(watch.growth(), (claim_ahead ? 16 : 1) * MiB + 64 * bytes.size()) << bytes.size();
  }
  ASSERT_LE(pos, bytes.size());
  if (ok) {
    const std::string again = encode(v);
    T w;
    std::stringbuf in(again);
    ASSERT_TRUE(load_any(w, in));
    ASSERT_EQ(w, v);
  }
}

TYPED_TEST(SerializerFuzz, RandomBytes) {
  model_random r(std::hash<std::string>{}(typeid(TypeParam).name()) + 1);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(r.below(65), '\0');
    for (char& c : bytes) c = static_cast<char>(r.chance(30) ? 0xFF : r.bits());
    decode_hostile<TypeParam>(bytes);
  }
  for (int i = 0; i < 100; ++i) {
    std::string bytes(r.below(20000), '\0');
    for (char& c : bytes) c = static_cast<char>(r.chance(50) ? r.below(3) : r.bits());
    decode_hostile<TypeParam>(bytes);
    decode_hostile<TypeParam>(bytes, std::streamsize{1} << 40);
  }
}

TYPED_TEST(SerializerFuzz, DamagedEncodings) {
  model_random r(std::hash<std::string>{}(typeid(TypeParam).name()) + 2);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = encode(r.make<TypeParam>());
    for (unsigned k = 1 + r.below(4); k; --k) {
      const std::size_t at = bytes.empty() ? 0 : r.below(static_cast<std::uint32_t>(bytes.size()));
      switch (r.below(6)) {
        case 0: if (!bytes.empty()) bytes[at] = static_cast<char>(r.bits()); break;
        case 1: if (!bytes.empty()) bytes[at] = static_cast<char>(r.chance(50) ? 0xFF : 0x80); break;
        case 2: bytes.insert(at, std::string(1 + r.below(12), '\xFF')); break;
        case 3: bytes.erase(at, 1 + r.below(8)); break;
        case 4: bytes.resize(at); break;
        default: bytes.insert(at, encode(r.u64())); break;
      }
    }
    decode_hostile<TypeParam>(bytes);
  }
}

// Snapshots decoded in shares on several threads keep the same bound.
TEST(SerializerHostile, SnapshotSharesStayNearTheInputSize) {
  model_random r(38);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = encode(r.make<tulk::model_state>());
    const std::size_t at = r.below(static_cast<std::uint32_t>(bytes.size()));
    if (r.chance(50))
      bytes[at] = static_cast<char>(r.bits());
    else
      bytes.insert(at, encode(r.u64()));
    tulk::model_state m;
    const peak_watch watch;
    std::stringbuf in(bytes);
    tulk::load_snapshot(in, m, {4, 1, nullptr});
    ASSERT_LT(watch.growth(), MiB + 64 * bytes.size()) << bytes.size();
  }
}

// Short bodies whose counts claim gigabytes: refused at once when the input
// is known to end, and held to a small reservation by a stream that claims
// far more input ahead than it has.
TEST(SerializerHostile, HugeCountsStayCheap) {
  auto state = [](std::streambuf& sb) { tulk::model_state m; return m.load(sb); };
  // 2^40 as a varint: 80 80 80 80 80 20.
  const struct {
    const char* name;
    std::string head;
    std::function<bool(std::streambuf&)> load;
  } cases[] = {
      {"snapshot with 2^40 edges", "07 80 80 80 80 80 20", state},
      {"snapshot with 2^63 edges", "07 FF FF FF FF FF FF FF FF 7F", state},
      {"snapshot edge with 2^40 points", "07 01 00 80 80 80 80 80 20", state},
      {"snapshot with 2^40 logs", "07 00 80 80 80 80 80 20", state},
      {"snapshot log of 2^40 bytes", "07 00 01 80 80 80 80 80 20", state},
      {"author of 2^40 bytes", "01 80 80 80 80 80 20", [](std::streambuf& sb) { tulk::commit_info c; return c.load(sb); }},
      {"history tail of 2^40", "03 80 80 80 80 80 20", [](std::streambuf& sb) { tulk::commit_history h; return h.load(sb); }},
      {"patch of 2^40 links", "80 80 80 80 80 20",
       [](std::streambuf& sb) { tulk::delta<tulk::add_patch_> d; return tulk::delta_traits<tulk::add_patch_>::load(d, sb); }},
      {"edge of 2^40 points", "00 00 00 00 80 80 80 80 80 20",
       [](std::streambuf& sb) { tulk::delta<tulk::add_edge_> d; return tulk::delta_traits<tulk::add_edge_>::load(d, sb); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = unhex(c.head);
    body.resize(20, '\0');
    {
      const peak_watch watch;
      std::stringbuf sb(body);
      EXPECT_FALSE(c.load(sb));
      EXPECT_LT(watch.growth(), 64 * 1024u);
    }
    {
      // The body, then zero bytes well past one block, from a stream that
      // claims a terabyte more.
      chunky_streambuf sb(body + std::string(100000, '\0'), 4096);
      sb.claim_ahead = std::streamsize{1} << 40;
      const peak_watch watch;
      EXPECT_FALSE(c.load(sb));
      EXPECT_LT(watch.growth(), 16 * MiB);
    }
  }
}

}  // namespace
