// Boxes kept by column: the boxes that meet a box, found a block at a
// time, are those a plain test of each finds, in the same order.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>
#include <random>
#include <vector>

#include "vovoro/box-columns.hh"

namespace {

struct box {
  std::array<float, 3> lo, hi;
};

bool meet(const box& a, const box& b) {
  for (std::size_t k = 0; k < 3; ++k)
    if (a.lo[k] > b.hi[k] || b.lo[k] > a.hi[k]) return false;
  return true;
}

box random_box(std::mt19937& rng) {
  std::uniform_real_distribution<float> at(0, 100), size(0, 10);
  box b;
  for (std::size_t k = 0; k < 3; ++k) {
    b.lo[k] = at(rng);
    b.hi[k] = b.lo[k] + size(rng);
  }
  return b;
}

TEST(BoxColumns, FindsWhatAPlainTestFindsNewestFirst) {
  std::mt19937 rng(7);
  std::vector<box> boxes;
  tulk::box_columns cols;
  for (int i = 0; i < 203; ++i) {
    box b = random_box(rng);
    if (i % 17 == 0) b.lo = b.hi = {std::nanf(""), std::nanf(""), std::nanf("")};  // an empty record's box
    boxes.push_back(b);
    cols.push_back(b);
  }
  // One that touches box 100 at a face only.
  box touching = boxes[100];
  touching.lo[0] = touching.hi[0];
  touching.hi[0] += 1;
  EXPECT_TRUE(meet(touching, boxes[0]));  // not a number meets all
  for (const box& q : {random_box(rng), random_box(rng), touching, box{{0, 0, 0}, {100, 100, 100}}}) {
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 203}, {5, 6}, {3, 101}, {100, 100}, {8, 16}}) {
      std::vector<std::size_t> want, got;
      for (std::size_t i = to; i-- > from;)
        if (meet(q, boxes[i])) want.push_back(i);
      cols.for_each_meeting(q, from, to, [&](std::size_t i) {
        got.push_back(i);
        return true;
      });
      EXPECT_EQ(got, want) << from << ".." << to;
    }
  }
}

TEST(BoxColumns, StopsWhenAskedAndRenumbersAfterErasing) {
  tulk::box_columns cols;
  for (int i = 0; i < 10; ++i) cols.push_back(box{{float(i), 0, 0}, {float(i) + 0.5f, 1, 1}});
  const box all{{0, 0, 0}, {10, 1, 1}};
  std::vector<std::size_t> got;
  cols.for_each_meeting(all, 0, 10, [&](std::size_t i) {
    got.push_back(i);
    return got.size() < 3;
  });
  EXPECT_EQ(got, (std::vector<std::size_t>{9, 8, 7}));

  cols.erase_front(4);
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols.get<box>(0).lo[0], 4.0f);
  cols.set(1, box{{50, 50, 50}, {51, 51, 51}});
  got.clear();
  cols.for_each_meeting(all, 0, 6, [&](std::size_t i) {
    got.push_back(i);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::size_t>{5, 4, 3, 2, 0}));
}

}  // namespace
