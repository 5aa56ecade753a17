/*
 * Checks the packing of id lists into 32-bit words. A code word from 0 to 31 announces that many
 * singles plus one, each with its own increment; a code from 32 to 127 is a run of code minus 30
 * consecutive ids with one increment for its start. Increments count from the previous id,
 * beginning at 0. The packer is compared with hand-made words and random lists, and the decoder is
 * also fed broken input.
 */
#include "corelib/packed-ids.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "testutil/model-random.hh"

namespace {

using tulk::AscendingSequenceDecoder;
using words = std::vector<std::uint32_t>;

// Includes both ends; to + step must stay within 32 bits, or i wraps and the loop may not stop.
words iota(std::uint32_t from, std::uint32_t to, std::uint32_t step = 1) {
  words v;
  for (std::uint32_t i = from; i <= to; i += step) v.push_back(i);
  return v;
}

// The packed form of n equally spaced singles, for n from 1 to 32: the code n - 1 and then n
// increments.
words singles(std::size_t n, std::uint32_t step) {
  words v{static_cast<std::uint32_t>(n - 1), step};
  v.insert(v.end(), n - 1, step);
  return v;
}

// Decodes through next() alone, checking that the end stays the end.
words decode(const words& w, bool* failed = nullptr) {
  AscendingSequenceDecoder<unsigned> dec(w);
  words out;
  for (auto it = dec.next(); !it.end; it = dec.next()) out.push_back(it.value);
  EXPECT_TRUE(dec.next().end);
  // Read after the end is reached, since a fault also shows up as the end.
  if (failed) *failed = dec.failed();
  return out;
}

TEST(PackedIds, Examples) {
  struct row {
    const char* what;
    words ids;
    words packed;
  };
  words evens_packed = singles(32, 2);
  const words tail = singles(8, 2);
  evens_packed.insert(evens_packed.end(), tail.begin(), tail.end());
  // Traced for {3, 10, 11, 12, 40}: 0, 3 is one single, 33, 7 a run of three from 3 + 7 = 10, and
  // 0, 28 a single at 12 + 28 = 40. Repeats have increment 0 and cannot be part of a run, so {0,
  // 0, 1} is a single 0 and then a run of two.
  const std::vector<row> rows = {
      {"empty", {}, {}},
      {"one run", {5, 6, 7, 8}, {34, 5}},
      {"singles", {3, 10, 20}, {2, 3, 7, 10}},
      {"single, run, single", {3, 10, 11, 12, 40}, {0, 3, 33, 7, 0, 28}},
      {"runs of at most 97", iota(1, 100), {127, 1, 33, 1}},
      {"groups of at most 32 singles", iota(2, 80, 2), evens_packed},
      {"a repeat", {5, 5}, {1, 5, 0}},
      {"one id", {7}, {0, 7}},
      {"unsorted input", {12, 11, 10, 3, 40}, {0, 3, 33, 7, 0, 28}},
      {"two ids", {1, 3}, {1, 1, 2}},
      {"largest ids", {0xfffffffe, 0xffffffff}, {32, 0xfffffffe}},
      {"zero", {0, 0, 1}, {0, 0, 32, 0}},
      {"97 then a single", iota(1, 98), {127, 1, 0, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const words packed = tulk::pack_ascending_ids(r.ids);
    EXPECT_EQ(packed, r.packed);
    words sorted = r.ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(decode(packed), sorted);
  }
}

TEST(PackedIds, RandomSortedListsRoundTrip) {
  tulk_test::model_random rnd(20240611);
  for (int round = 0; round < 2000; ++round) {
    words ids(rnd.below(round % 50 == 0 ? 5000 : 200));
    // Dense stretches, gaps of every size, repeats, now and then huge ids.
    std::uint32_t v = rnd.u32();
    // Jumps to random ids and wraparound leave the list unsorted, so this also tests that the
    // packer sorts.
    for (auto& id : ids) {
      switch (rnd.below(5)) {
        case 0: case 1: v += 1; break;
        case 2: v += rnd.below(3); break;
        case 3: v += rnd.below(1000); break;
        default: v = rnd.u32(); break;
      }
      id = v;
    }
    const words packed = tulk::pack_ascending_ids(ids);
    std::sort(ids.begin(), ids.end());
    words back;
    ASSERT_TRUE(tulk::unpack_ascending_ids(packed, back));
    ASSERT_EQ(back, ids) << "round " << round;
    // Deterministic, and every code word is a valid one.
    ASSERT_EQ(tulk::pack_ascending_ids(ids), packed);
  }
}

TEST(PackedIds, DenseListsStaySmall) {
  const words ids = iota(1000, 1000 + 97 * 100 - 1);
  // 9700 ids are 100 runs of 97, two words each.
  EXPECT_EQ(tulk::pack_ascending_ids(ids).size(), 200u);
}

TEST(PackedIds, MalformedListsFailWithoutReadingPast) {
  struct row {
    const char* what;
    words w;
    words good;  // the ids of the well-formed groups in front of the fault
  };
  // A group that is cut short yields none of its ids: {3, 1, 1} promises four increments and has
  // two. Complete groups before it are still delivered.
  const std::vector<row> rows = {
      {"code word 128", {128, 1}, {}},
      {"huge code word", {0xffffffff}, {}},
      {"run without its increment", {34}, {}},
      {"singles missing increments", {3, 1, 1}, {}},
      {"single without increment", {0}, {}},
      {"fault after a good group", {34, 5, 1, 1}, {5, 6, 7, 8}},
      {"bad code after a good group", {0, 7, 200, 1, 2}, {7}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Copy to a vector of exactly this size, so a read past it is caught by
    // the address sanitizer build.
    const words w(r.w.begin(), r.w.end());
    bool failed = false;
    EXPECT_EQ(decode(w, &failed), r.good);
    EXPECT_TRUE(failed);
    words out{99};
    EXPECT_FALSE(tulk::unpack_ascending_ids(w, out));
  }
  // Starts as true so that the check proves decode cleared it; an empty list is valid.
  bool failed = true;
  EXPECT_TRUE(decode({}, &failed).empty());
  EXPECT_FALSE(failed);
}

TEST(PackedIds, DecodeWrapsModulo32Bits) {
  // Increments are added modulo 2^32, as the packer writes them.
  EXPECT_EQ(decode({1, 0xffffffff, 2}), (words{0xffffffff, 1}));
  EXPECT_EQ(decode({33, 0xfffffffe}), (words{0xfffffffe, 0xffffffff, 0}));
}

TEST(PackedIds, UpgradeDelta) {
  tulk::delta<tulk::reset_proofread_0_> old{{12, 3, 10, 11, 40}, {{4, "a"}, {9, "b=1"}}};
  // Copied first, because old is moved from in the next step.
  const auto props = old.props;
  const tulk::delta<tulk::reset_proofread_> d = tulk::upgrade_delta(std::move(old));
  // The old list was plain and unsorted; these are the words of the "unsorted input" row above.
  EXPECT_EQ(d.nodes, (words{0, 3, 33, 7, 0, 28}));
  EXPECT_EQ(d.props, props);
}

}  // namespace
