// Training batches: the class balance of each file, the training labels of
// stored samples, the half rate of background slots, the augmentation,
// broken samples and the queue's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "train-samples.hh"
#include "vivev/train-batches.hh"
#include "vivev/train-evaluator.hh"

namespace {

using namespace tulk::trace;
using train_testing::noise_patch;
using train_testing::samples_with;
using train_testing::stored;

// Entries come grouped by class: positives, then negatives, then zeros. That is also the order in
// which keep_balanced is expected to append the classes.
std::vector<std::int32_t> labels_of(std::size_t pos, std::size_t neg, std::size_t neu) {
  std::vector<std::int32_t> l;
  l.insert(l.end(), pos, 1);
  l.insert(l.end(), neg, -1);
  l.insert(l.end(), neu, 0);
  return l;
}

// The expected limits fit 5 * max(m, 2000) + 1000, with m the size of the smallest class: m = 0
// and 500 both give 11000, 3000 gives 16000 and 4000 gives 21000. A class below its limit passes
// whole, so 3000 positives stay 3000 while 20000 zeros drop to 11000.
TEST(TrainBalance, KeepsFiveTimesTheSmallestClassPlusSlack) {
  struct balance_case {
    std::size_t pos, neg, neu;
    std::size_t kept_pos, kept_neg, kept_neu;
  };
  const balance_case cases[] = {
      {3000, 500, 20000, 3000, 500, 11000},  // m = 500
      {12000, 0, 0, 11000, 0, 0},            // only positives: m = 0
      {0, 0, 0, 0, 0, 0},
      {4000, 4000, 30000, 4000, 4000, 21000},  // m = 4000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << '/' << c.neg << '/' << c.neu);
    // Small data: only the labels and the order matter here.
    std::vector<CompressedSample> file;
    std::int32_t serial = 0;
    for (std::int32_t l : labels_of(c.pos, c.neg, c.neu)) file.push_back({{static_cast<std::uint8_t>(serial++ % 251)}, l});
    std::vector<CompressedSample> out{{{}, 7}};  // appended to, not replaced
    std::mt19937 g(5);
    keep_balanced(std::move(file), out, g);
    ASSERT_EQ(out.size(), 1 + c.kept_pos + c.kept_neg + c.kept_neu);
    EXPECT_EQ(out[0].label, 7);
    // Skips the entry labelled 7 that was there before the call. The three ranges that follow
    // adjoin and reach out.end(), so a sample in the wrong class block fails one of them.
    const auto at = out.begin() + 1;
    EXPECT_TRUE(std::all_of(at, at + static_cast<long>(c.kept_pos), [](auto& s) { return s.label > 0; }));
    EXPECT_TRUE(std::all_of(at + static_cast<long>(c.kept_pos), at + static_cast<long>(c.kept_pos + c.kept_neg),
                            [](auto& s) { return s.label < 0; }));
    EXPECT_TRUE(std::all_of(at + static_cast<long>(c.kept_pos + c.kept_neg), out.end(),
                            [](auto& s) { return s.label == 0; }));
  }
  EXPECT_EQ(class_keep(500), 11000u);
  EXPECT_EQ(class_keep(0), 11000u);
  EXPECT_EQ(class_keep(3000), 16000u);
}

TEST(TrainBalance, CutClassesAreShuffledFirst) {
  std::vector<CompressedSample> file;
  // The data holds the sample's index, high byte first, so that its place in the file can be read
  // back after the shuffle: 11000 is stored as 42, 248, and 42 * 256 + 248 = 11000.
  for (std::uint32_t i = 0; i < 12000; ++i) file.push_back({{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 1});
  std::vector<CompressedSample> out;
  std::mt19937 g(9);
  keep_balanced(std::move(file), out, g);
  ASSERT_EQ(out.size(), 11000u);
  // Not simply the first 11000 in file order.
  std::size_t beyond = 0;
  // A plain cut in file order would give 0 here. An even shuffle keeps about 11000/12000 of the
  // last 1000 samples, some 917, so the bound of 500 leaves ample room for chance.
  for (const auto& s : out) beyond += ((s.data[0] << 8) | s.data[1]) >= 11000;
  EXPECT_GT(beyond, 500u);
}

// The first three flags mirror i, j and k, and the fourth swaps i and j after the mirroring. With
// the first and fourth set, (0, 5, 0) becomes (47, 5, 0) and then (5, 47, 0), hence 47 * 48 + 5;
// swapping first would give 42.
TEST(PatchFlips, EveryCombinationIsAPermutation) {
  struct flip_case {
    patch_flips f;
    std::uint32_t i, j, k;
    std::size_t source;
  };
  const flip_case cases[] = {
      {{false, false, false, false}, 1, 2, 3, 3 * 2304 + 2 * 48 + 1},
      {{true, false, false, false}, 0, 0, 0, 47},
      {{false, true, false, false}, 0, 0, 0, 47 * 48},
      {{false, false, true, false}, 0, 0, 0, 15 * 2304},
      {{false, false, false, true}, 1, 0, 0, 48},
      {{true, false, false, true}, 0, 5, 0, 47 * 48 + 5},
      {{true, true, true, true}, 1, 2, 3, 12 * 2304 + 46 * 48 + 45},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.source(c.i, c.j, c.k), c.source);
  for (int bits = 0; bits < 16; ++bits) {
    const patch_flips f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    // There are as many destinations as sources, so if every source is hit, none is hit twice.
    // That makes the mapping a permutation.
    std::vector<bool> seen(kPatchSize);
    for (std::uint32_t k = 0; k < kPatchD; ++k)
      for (std::uint32_t j = 0; j < kPatchH; ++j)
        for (std::uint32_t i = 0; i < kPatchW; ++i) seen[f.source(i, j, k)] = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) << bits;
  }
}

TEST(Perturb, FlipsAndScalesToUnitMeanRoot) {
  const std::vector<float> src = noise_patch(3);
  std::vector<float> dest(kPatchSize);
  std::mt19937 g(11);
  perturb(dest, src, g);
  double roots = 0;
  for (float v : dest) roots += std::sqrt(v);
  EXPECT_NEAR(roots / kPatchSize, 1.0, 1e-5);
  // The same values, moved: sorted they match src times the factor.
  std::vector<float> a = dest, b = src;
  // Scaling by s multiplies each root by sqrt(s), so a mean root of 1 needs s = 1 / mean². For
  // uniform noise the mean root is near 2/3 and s near 2.25.
  const double s = get_scale_factor(src);
  // The comparison below is exact, so this must round as perturb does: the product is taken in
  // double and narrowed to float once.
  for (float& v : b) v = static_cast<float>(v * s);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// Samples enough that the partners of samples 0..63 never wrap round to
// them (partners lie 10000 to 19999 ahead).
constexpr std::size_t kPast = 64 + 19999 + 1;

// One producer's batches of the given stored samples, the walk starting at
// sample 0.
struct one_producer {
  // Members are initialised in the order of declaration, and the two below are built from this
  // one. Moving it down would hand them a vector that is not yet constructed.
  std::vector<CompressedSample> samples;
  BatchQueue q;
  BatchMaker m;
  // The queue gets the sample count, a start index of 0 and room for two batches. The tests call
  // make() directly on their own thread, so no batch has to pass through the queue.
  explicit one_producer(std::vector<CompressedSample> s, unsigned seed = 21)
      : samples(std::move(s)), q(samples.size(), 0, 2), m(samples, q, 1, seed) {}
  // Each slot is a patch followed by its label, so the label of slot s sits at s * kSlotSize +
  // kPatchSize. Training labels are small whole numbers, which makes them exact as float keys.
  std::map<float, int> labels(const std::valarray<float>& b) {
    std::map<float, int> n;
    for (std::size_t s = 0; s < kBatchSlots; ++s) ++n[b[s * kSlotSize + kPatchSize]];
    return n;
  }
  // Stored samples consumed so far.
  std::uint64_t taken() { return q.take_index(); }
};

TEST(TrainLabels, StoredLabelsGiveTrainingLabels) {
  // Samples 0..63 are taken in turn; their mixing partners lie 10000 to
  // 19999 further on, where only the rest label is found.
  auto with_rest = [](std::int32_t first, std::int32_t rest) {
    // Sample 0 finds its partner at 10000 to 19999 and sample 63 at 10063 to 20062. Both ranges
    // stay below the 20064 entries and beyond the first 64.
    std::vector<std::int32_t> l(kPast, rest);
    std::fill(l.begin(), l.begin() + 64, first);
    return samples_with(l);
  };
  {
    one_producer p(with_rest(0, 0));
    const auto b = p.m.make();
    EXPECT_EQ(b.size(), kBatchSize);
    EXPECT_EQ(p.labels(b), (std::map<float, int>{{2.0f, 64}}));
    // As many samples taken as slots filled: samples stored as 0 are not skipped, unlike
    // background ones.
    EXPECT_EQ(p.taken(), 64u);
  }
  {
    // Alone or mixed with a background partner: 3 either way.
    one_producer p(with_rest(1, -1));
    EXPECT_EQ(p.labels(p.m.make()), (std::map<float, int>{{3.0f, 64}}));
    EXPECT_EQ(p.taken(), 64u);
  }
  for (std::int32_t partner : {0, 1}) {
    // Alone (4 in 15): 3; mixed with a partner >= 0: 2.
    one_producer p(with_rest(1, partner));
    auto n = p.labels(p.m.make());
    // This has to come before the lookups, since operator[] on a map adds missing keys and would
    // make the size 2 in any case.
    EXPECT_EQ(n.size(), 2u);
    EXPECT_EQ(n[2.0f] + n[3.0f], 64);
    // About 64 * 4 / 15, or 17, slots are expected to stay unmixed. The bounds are wide because
    // the exact count depends on the seed.
    EXPECT_GT(n[3.0f], 4);
    EXPECT_LT(n[3.0f], 40);
  }
}

TEST(TrainLabels, BackgroundSlotsAreKeptAtHalfTheRate) {
  // Partners wrap round these 5000 samples, which does no harm as they are all background.
  one_producer p(samples_with(std::vector<std::int32_t>(5000, -1)));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.labels(p.m.make()), (std::map<float, int>{{1.0f, 64}}));
  // Each slot was filled until a draw was odd: about twice per slot.
  const double per_slot = static_cast<double>(p.taken()) / (6 * 64);
  // A draw is odd half the time, so a slot needs two samples on average: about 768 for the 384
  // slots, well short of one round of the 5000.
  EXPECT_GT(per_slot, 1.6);
  EXPECT_LT(per_slot, 2.4);
}

TEST(TrainLabels, SlotsHoldScaledPatches) {
  // The walk begins in the block of 100 positives, so the 64 slots come from positives, while
  // their partners wrap round and may be of any class. Mixed slots must therefore meet the same
  // scale as unmixed ones.
  one_producer p(samples_with(labels_of(100, 100, 100)));
  const auto b = p.m.make();
  for (std::size_t s = 0; s < kBatchSlots; ++s) {
    double roots = 0;
    for (std::size_t i = 0; i < kPatchSize; ++i) roots += std::sqrt(b[s * kSlotSize + i]);
    EXPECT_NEAR(roots / kPatchSize, 1.0, 1e-4) << s;
  }
}

TEST(TrainLabels, BrokenSamplesAreRaised) {
  const std::vector<float> good = train_testing::ramp_patch();
  std::vector<float> negative = good;
  negative[100] = -0.5f;
  // NaN compares false with every number, so a plain test for values below zero would let it
  // through.
  std::vector<float> nan = good;
  nan[7] = std::nanf("");
  // This still compresses and decompresses without error; just the resulting length, one float
  // less than a patch, gives it away.
  const std::vector<float> shorter(good.begin(), good.end() - 1);
  struct broken_case {
    const char* name;
    CompressedSample first, rest;
    const char* error;
  };
  const broken_case cases[] = {
      {"one value short", stored(shorter, 0), stored(good, 0), "failed to compress and decompress"},
      {"not gzip", {std::vector<std::uint8_t>(512, 7), 0}, stored(good, 0), "failed to compress and decompress"},
      {"partner short", stored(good, 1), stored(shorter, 1), "failed to compress and decompress 2"},
      {"negative value", stored(negative, -1), stored(good, 0), "invalid sample values"},
      {"NaN", stored(nan, 0), stored(good, 0), "invalid sample values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 64 samples are the ones the walk takes, the rest serve as their partners. This
    // lets a case break either side, and the trailing 2 in the message tells a bad partner from a
    // bad sample.
    std::vector<CompressedSample> s(kPast, c.rest);
    std::fill(s.begin(), s.begin() + 64, c.first);
    one_producer p(std::move(s));
    try {
      p.m.make();
      ADD_FAILURE() << "made a batch";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(BatchQueue, HoldsAtMostItsCapacityAndStopsWaitingProducers) {
  BatchQueue q(10, 0, 2);
  std::atomic<int> pushed{0};
  // The producer runs until push returns false. The checks below use EXPECT, because an early
  // return from ASSERT would destroy a thread that is still joinable and end the process.
  std::thread producer([&] {
    while (q.push(std::valarray<float>(1.0f, 4))) ++pushed;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pushed < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives a third push time to get through if the bound did not hold; without the pause the count
  // of 2 could be read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed, 2);  // the third waits for room
  EXPECT_EQ(q.pop().size(), 4u);
  while (pushed < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pushed, 3);
  // By now the producer waits with its fourth batch. stop() has to come before join(), as it is
  // what makes that push return false.
  q.stop();
  producer.join();
  EXPECT_EQ(q.peak(), 2u);
  EXPECT_FALSE(q.push(std::valarray<float>(1)));
}

TEST(BatchQueue, AnErrorReachesTheWaitingConsumer) {
  BatchQueue q(10, 3, 2);
  EXPECT_EQ(q.take_index(), 3u);
  // The error may arrive before pop() is called or while it waits; either way pop() must rethrow
  // it on the consumer's thread.
  std::thread failing([&] { q.fail(std::make_exception_ptr(std::runtime_error("failed to compress and decompress"))); });
  try {
    q.pop();
    ADD_FAILURE() << "popped";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to compress and decompress");
  }
  failing.join();
  EXPECT_TRUE(q.stopped());
  EXPECT_FALSE(q.push(std::valarray<float>(1)));
}

}  // namespace
