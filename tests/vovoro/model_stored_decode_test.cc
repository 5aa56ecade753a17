// The straight reader of stored records against the serializer: the same
// values for every kind, and never a record the serializer refuses (cut
// short, bytes overwritten, varints too long or too wide).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "testutil/repo-gen.hh"
#include "vovoro/model-stored-decode.hh"
#include "vovoro/stored-decode-check.hh"

namespace {

using tulk::vovoro_PRIV::decode_stored;
using stored_check::same_delta;
using stored_check::same_header;
using stored_check::serializer_decode;
using tulk::vovoro_PRIV::stored_deltas;

// The delta of a generated commit is already encoded, so a stored record is just the serialized
// header with those bytes behind it.
std::string record_of(const tulk_test::generated_commit& c) {
  std::stringbuf sb;
  EXPECT_TRUE(c.info.save(sb));
  return sb.str() + c.delta;
}

// Both readers must give the same verdict, whichever it is; their outputs are compared only for a
// record both accept. The ASSERT leaves just this helper, so a caller's loop goes on to its next
// record.
void expect_agrees(const std::string& bytes, const std::string& what) {
  tulk::commit_info mine, theirs;
  stored_deltas mine_d, theirs_d;
  const bool ok = decode_stored(std::span<const char>(bytes.data(), bytes.size()), mine, mine_d);
  ASSERT_EQ(ok, serializer_decode(bytes, theirs, theirs_d)) << what;
  if (!ok) return;
  EXPECT_TRUE(same_header(mine, theirs)) << what;
  EXPECT_TRUE(same_delta(mine, mine_d, theirs_d)) << what;
}

TEST(StoredDecode, GeneratedRecordsOfEveryKind) {
  tulk_test::repo_generator gen(11, {.mean_chain = 8});
  stored_deltas kept;  // one set for all, as loading keeps it
  std::array<int, 8> seen{};
  for (int i = 0; i < 3000; ++i) {
    const auto c = gen.next();
    const std::string bytes = record_of(c);
    tulk::commit_info info, want;
    stored_deltas fresh;
    // Decoding into the reused set must give what the serializer gives in a fresh one; anything
    // left over from the previous record would show up in the delta comparison below.
    ASSERT_TRUE(decode_stored(std::span<const char>(bytes.data(), bytes.size()), info, kept)) << i;
    ASSERT_TRUE(serializer_decode(bytes, want, fresh)) << i;
    EXPECT_TRUE(same_header(info, want)) << i;
    EXPECT_TRUE(same_delta(info, kept, fresh)) << i;
    // Kinds run from 1025 to 1032, so kind 1030 counts in slot 5.
    ++seen[static_cast<std::size_t>(info.type) - 1025];
  }
  // Without this floor a kind the generator stopped producing would pass untested.
  for (std::size_t k = 0; k < 8; ++k) EXPECT_GT(seen[k], 20) << "kind " << 1025 + k;
}

TEST(StoredDecode, DamagedRecordsDecideAsTheSerializer) {
  tulk_test::repo_generator gen(5, {.mean_chain = 3});
  std::array<int, 8> taken{};
  for (int i = 0; i < 2000; ++i) {
    const auto c = gen.next();
    // Takes the first six records of a kind. One byte position costs fifteen comparisons (a cut,
    // then two for each of seven values), so a 40-byte record already needs 600.
    if (taken[static_cast<std::size_t>(c.info.type) - 1025]++ >= 6) continue;
    const std::string bytes = record_of(c);
    // The cut at 0 gives an empty record; the full length is left out, as that would be no cut.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      expect_agrees(bytes.substr(0, n), "cut at " + std::to_string(n));
      // 0x7f is the largest one-byte varint, 0x80 a continuation byte without payload, and 0x0f
      // and 0x10 lie on either side of what a fifth byte may add to a 32-bit value.
      for (const unsigned char b : {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xff}) {
        std::string bad = bytes;
        bad[n] = static_cast<char>(b);
        expect_agrees(bad, "byte " + std::to_string(n) + " set to " + std::to_string(b));
        // A continuation run where a varint was: too long for its field.
        bad.insert(n, 5, '\x80');
        expect_agrees(bad, "run at " + std::to_string(n));
      }
    }
  }
}

TEST(StoredDecode, VarintLimits) {
  // Header fields: id (32 bits), author, time (64 bits), nid0, kind (16
  // bits); then a proofread_ of one node id.
  const auto record = [](std::string id, std::string kind) {
    // The length 4 covers author length 1, "a", time 5 and nid0 2. The literal is split after \x01
    // because the compiler would otherwise read the "a" as a further hex digit.
    return id + std::string("\x01" "a" "\x05" "\x02", 4) + kind + std::string("\x01\x07", 2);
  };
  // Seven payload bits per byte, lowest first: \x86\x08 is 6 + 8*128 = 1030, and \x86\x88\x04 adds
  // 4*16384 to reach 66566, beyond 16 bits. Padding with zero payload passes while the byte count
  // fits the field. Strings holding \x00 need their length given, or they would end there.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"plain", record("\x01", "\x86\x08"), true},
      {"id in five bytes", record(std::string("\xff\xff\xff\xff\x0f", 5), "\x86\x08"), true},
      {"id beyond 32 bits", record(std::string("\xff\xff\xff\xff\x10", 5), "\x86\x08"), false},
      {"id in six bytes", record(std::string("\x80\x80\x80\x80\x80\x00", 6), "\x86\x08"), false},
      {"padded id", record(std::string("\x81\x80\x00", 3), "\x86\x08"), true},
      {"kind beyond 16 bits", record("\x01", "\x86\x88\x04"), false},
      {"kind in three bytes", record("\x01", std::string("\x86\x88\x00", 3)), true},
  };
  for (const auto& c : cases) {
    tulk::commit_info info;
    stored_deltas d;
    // The verdict is pinned to the table first; comparing with the serializer alone would also
    // pass if both readers were wrong in the same way.
    EXPECT_EQ(decode_stored(std::span<const char>(c.bytes.data(), c.bytes.size()), info, d), c.ok) << c.name;
    expect_agrees(c.bytes, c.name);
  }
}

}  // namespace
