// Spatial records of commits: boxes, nearness, and the grid that must give
// the same answers as the plain pairwise check.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "testutil/model-random.hh"
#include "vovoro/spatial-index.hh"

namespace {

// Builds line sets from fixed-point coordinates, turns them into spatial_info records and pins the
// code that check() returns for pairs of them. The fixed cases settle what each code means; the
// randomized tests then take check() as the reference and require spatial_query, built from the
// same record, to return the same code. Both randomized tests tally the codes they saw, so that
// agreement on one easy outcome cannot pass for coverage. Their generators start from constant
// seeds.
constexpr std::int32_t U = 1024;  // fixed-point unit
// The three codes are distinct: INT32_MIN lies one below NINF. The tests write them straight into
// LineInt::v, since line() only scales ordinary numbers.
constexpr std::int32_t PINF = 0x7fffffff, NINF = -0x7fffffff, NAN_CODE = INT32_MIN;

LineInt line(std::array<double, 3> a, std::array<double, 3> b) {
  LineInt l;
  for (std::size_t i = 0; i < 3; ++i) {
    l.v[i] = static_cast<std::int32_t>(std::lround(a[i] * U));
    l.v[i + 3] = static_cast<std::int32_t>(std::lround(b[i] * U));
  }
  return l;
}

// Going through a set means that equal segments count once.
spatial_info record(std::initializer_list<LineInt> lines) {
  line_set s(lines.begin(), lines.end());
  return spatial_info(1, s);
}

// Entry 0 of lines is the box, so two segments give three entries. On y the ends are 1, -4 and 7,
// which widened by 5 give -9 and 12.
TEST(SpatialInfo, BoxIsTheEndPointsWidenedByFive) {
  const auto r = record({line({0, 1, 2}, {3, -4, 5}), line({7, 7, 7}, {7, 7, 7})});
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].p0, (std::array<double, 3>{-5, -9, -3}));
  EXPECT_EQ(r.lines[0].p1, (std::array<double, 3>{12, 12, 12}));
  EXPECT_EQ(r.lines[0].len, 0);
  EXPECT_TRUE(spatial_info(4, line_set{}).empty());
}

TEST(SpatialInfo, Checks) {
  const struct {
    const char* name;
    spatial_info a, b;
    // 3 when either record is empty, 0 when the boxes are disjoint, 1 when they meet without a
    // near pair, 2 when some pair is near. Near fits a limit of both lengths plus 1: from the
    // segment of length 4, the far end is 5 away from (0,3,0), just within 4 + 1 + 0, but about
    // 5.3 from (0,3.5,0).
    int result;
  } cases[] = {
      {"empty", record({}), record({line({0, 0, 0}, {0, 0, 0})}), 3},
      {"both empty", record({}), record({}), 3},
      {"points 0.9 apart", record({line({0, 0, 0}, {0, 0, 0})}), record({line({0.9, 0, 0}, {0.9, 0, 0})}), 2},
      {"points 1 apart", record({line({0, 0, 0}, {0, 0, 0})}), record({line({0, 1, 0}, {0, 1, 0})}), 2},
      {"points 1.1 apart", record({line({0, 0, 0}, {0, 0, 0})}), record({line({1.1, 0, 0}, {1.1, 0, 0})}), 1},
      {"boxes apart on z", record({line({0, 0, 0}, {0, 0, 0})}), record({line({0, 0, 10.5}, {0, 0, 10.5})}), 0},
      {"boxes touching", record({line({0, 0, 0}, {0, 0, 0})}), record({line({0, 0, 10}, {0, 0, 10})}), 1},
      {"parallel segments within reach", record({line({0, 0, 0}, {10, 0, 0})}),
       record({line({0, 9, 0}, {10, 9, 0})}), 2},
      {"far end just in reach", record({line({0, 0, 0}, {4, 0, 0})}), record({line({0, 3, 0}, {0, 3, 0})}), 2},
      {"far end out of reach", record({line({0, 0, 0}, {4, 0, 0})}), record({line({0, 3.5, 0}, {0, 3.5, 0})}), 1},
      {"one near pair among many", record({line({0, 0, 0}, {0, 0, 0}), line({50, 0, 0}, {50, 0, 0})}),
       record({line({30, 0, 0}, {30, 0, 0}), line({50.5, 0, 0}, {50.5, 0, 0})}), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.check(c.b), c.result) << c.name;
    // The answer must not depend on which record asks.
    EXPECT_EQ(c.b.check(c.a), c.result) << c.name << " (swapped)";
  }
}

TEST(SpatialInfo, NonFiniteCoordinates) {
  LineInt nan_point;
  nan_point.v = {NAN_CODE, 0, 0, NAN_CODE, 0, 0};
  const auto with_nan = spatial_info(1, line_set{nan_point});
  // Not a number bounds nothing: its axis is open, never disjoint, never near.
  EXPECT_TRUE(std::isinf(with_nan.lines[0].p0[0]));
  // Even 100000 away on x the boxes meet, because that axis is open, yet the pair is not near,
  // hence 1 and neither 0 nor 2.
  EXPECT_EQ(with_nan.check(record({line({1e5, 0, 0}, {1e5, 0, 0})})), 1);
  LineInt to_inf;
  to_inf.v = {0, 0, 0, PINF, 0, 0};
  const auto inf = spatial_info(1, line_set{to_inf});
  EXPECT_TRUE(std::isinf(inf.lines[0].p1[0]));
  // An infinitely long segment reaches everything its box meets.
  EXPECT_EQ(inf.check(record({line({3, 0, 0}, {3, 0, 0})})), 2);
  LineInt neg;
  // Both ends lie at negative infinity, so widening the box cannot bring it to the finite one.
  neg.v = {NINF, 0, 0, NINF, 0, 0};
  EXPECT_EQ(spatial_info(1, line_set{neg}).check(record({line({0, 0, 0}, {0, 0, 0})})), 0);
}

// Records of many segments, mostly short steps of a traced path, some long
// jumps and a few non-finite coordinates, in a region small enough that
// every outcome occurs.
spatial_info random_record(tulk_test::model_random& rnd, std::size_t n, double spread) {
  line_set s;
  std::array<double, 3> p{rnd.below(1000) / 10.0 * spread / 100, rnd.below(1000) / 10.0 * spread / 100,
                          rnd.below(1000) / 10.0 * spread / 100};
  // Counts distinct segments, so a repeated one is drawn again and the record ends with exactly n.
  while (s.size() < n) {
    std::array<double, 3> q = p;
    const unsigned kind = rnd.below(100);
    // Of 100 kinds, 94 move up to 2 per axis, 5 up to 40 and one up to 400.
    const double step = kind < 94 ? 2.0 : kind < 99 ? 40.0 : 400.0;
    for (auto& c : q) c += (static_cast<double>(rnd.below(2001)) / 1000.0 - 1.0) * step;
    LineInt l = line(p, q);
    // The code replaces a coordinate of the stored segment only; p and q stay finite, so the path
    // can go on from them.
    if (rnd.chance(1)) l.v[rnd.below(6)] = std::array<std::int32_t, 3>{PINF, NINF, NAN_CODE}[rnd.below(3)];
    s.insert(l);
    p = rnd.chance(5) ? std::array<double, 3>{rnd.below(1000) * spread / 1000.0, rnd.below(1000) * spread / 1000.0,
                                              rnd.below(1000) * spread / 1000.0}
                      : q;
  }
  return spatial_info(1, s);
}

// Short segments scattered over a large region, and records of a few
// segments each placed at about the nearness limit of one of them: the
// outcome hangs on single pairs, so the grid must find every one.
TEST(SpatialQuery, BorderlinePairs) {
  tulk_test::model_random rnd(7);
  // A multiple of range / 2^20, from 0 up to but not including range.
  const auto coord = [&](double range) { return rnd.below(1u << 20) / double(1u << 20) * range; };
  std::array<int, 4> outcomes{};
  for (int round = 0; round < 40; ++round) {
    line_set scattered;
    std::vector<LineInt> pick;
    while (scattered.size() < 400) {
      const std::array<double, 3> p{coord(2000), coord(2000), coord(2000)};
      std::array<double, 3> q = p;
      q[rnd.below(3)] += coord(3);
      const LineInt l = line(p, q);
      // pick mirrors the set without duplicates, so that a segment can be drawn by index.
      if (scattered.insert(l).second) pick.push_back(l);
    }
    const spatial_info mine(1, scattered);
    const spatial_query q(mine);
    for (int k = 0; k < 50; ++k) {
      line_set near_ones;
      while (near_ones.size() < 4) {
        const LineInt& a = pick[rnd.below(static_cast<std::uint32_t>(pick.size()))];
        // Measured on the rounded coordinates, the ones the record is made from, not on the
        // doubles drawn above.
        const double la = spatial_distance({a.v[0] / 1024.0, a.v[1] / 1024.0, a.v[2] / 1024.0},
                                           {a.v[3] / 1024.0, a.v[4] / 1024.0, a.v[5] / 1024.0});
        // The distance runs from 0.6 to just under 1.1 times the limit. With la = 2 and lb = 1 the
        // limit is 4, and the new start lands between 2.4 and 4.4 from the start of a.
        const double lb = coord(2), reach = (la + 1 + lb) * (0.6 + coord(0.5));
        std::array<double, 3> dir{coord(2) - 1, coord(2) - 1, coord(2) - 1};
        // The small term keeps the division below defined if all three components come out zero.
        const double norm = spatial_distance(dir, {0, 0, 0}) + 1e-9;
        std::array<double, 3> p{}, e{};
        for (std::size_t i = 0; i < 3; ++i) {
          p[i] = a.v[i] / 1024.0 + dir[i] / norm * reach;
          e[i] = p[i];
        }
        e[rnd.below(3)] += lb;
        near_ones.insert(line(p, e));
      }
      const spatial_info other(2, near_ones);
      const int plain = mine.check(other);
      ASSERT_EQ(q.check(other), plain) << "round " << round << " record " << k;
      ++outcomes[static_cast<std::size_t>(plain)];
    }
  }
  // Of 2000 comparisons, both sides of the limit must turn up more than 50 times, or the placement
  // no longer probes it.
  EXPECT_GT(outcomes[1], 50);
  EXPECT_GT(outcomes[2], 50);
}

TEST(SpatialQuery, SameResultsAsThePlainCheck) {
  tulk_test::model_random rnd(99);
  std::array<int, 4> outcomes{};
  for (int round = 0; round < 60; ++round) {
    const auto mine = random_record(rnd, 64 + rnd.below(600), 200);
    const spatial_query q(mine);
    for (int k = 0; k < 40; ++k) {
      // Round k = 0 supplies the empty record, which random_record never yields here as n is at
      // least 1. Odd k draws up to 300 segments, even k up to 8, and the spread grows from 240 to
      // 1760, so later records often start far outside the 200 wide region of mine.
      const auto other = k == 0 ? spatial_info() : random_record(rnd, 1 + rnd.below(k % 2 ? 300 : 8), 200 + 40.0 * k);
      const int plain = mine.check(other);
      ASSERT_EQ(q.check(other), plain) << "round " << round << " record " << k;
      ++outcomes[static_cast<std::size_t>(plain)];
    }
  }
  // Holds for all four codes, the empty and disjoint ones included, over 2400 comparisons.
  for (int r = 0; r < 4; ++r) EXPECT_GT(outcomes[static_cast<std::size_t>(r)], 5) << "outcome " << r;
}

}  // namespace
