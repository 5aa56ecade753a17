// The neuron list's node -> row index beside a std::unordered_map doing
// the same: growth from empty, reassigned rows, clear and refill, and
// ids that crowd the same slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "fix/node-row-index.hh"

namespace {

using tulk::node_id;
using tulk::fix::node_row_index;

void expect_same(const node_row_index& index, const std::unordered_map<std::uint32_t, std::size_t>& want,
                 const std::vector<std::uint32_t>& absent) {
  EXPECT_EQ(index.size(), want.size());
  for (const auto& [n, row] : want) EXPECT_EQ(index.find(n), row) << n;
  for (const std::uint32_t n : absent) EXPECT_EQ(index.find(n), node_row_index::npos) << n;
}

TEST(NodeRowIndex, EmptyFindsNothing) {
  const node_row_index index;
  EXPECT_EQ(index.find(1), node_row_index::npos);
  EXPECT_EQ(index.find(0), node_row_index::npos);
}

TEST(NodeRowIndex, FollowsAMapThroughGrowthReassignAndClear) {
  struct row {
    const char* what;
    std::uint32_t first, stride, count;
  };
  // Strides of powers of two land on few home slots of a power-of-two
  // table without a mixing hash.
  for (const row r : {row{"snapshot ids", 1, 2, 5000}, row{"one apart", 0, 1, 3000},
                      row{"powers of two apart", 64, 1024, 3000}, row{"top of the range", 0xffff'0000u, 7, 2000}}) {
    SCOPED_TRACE(r.what);
    node_row_index index;
    std::unordered_map<std::uint32_t, std::size_t> want;
    for (std::uint32_t k = 0; k < r.count; ++k) {
      const std::uint32_t n = r.first + k * r.stride;
      index.assign(n, k);
      want[n] = k;
    }
    const std::vector<std::uint32_t> absent{r.first + r.stride * r.count, r.first + 1 + (r.stride > 1 ? 0 : r.count)};
    expect_same(index, want, absent);
    // Rows shift after an insertion above them.
    for (std::uint32_t k = 0; k < r.count; k += 3) {
      const std::uint32_t n = r.first + k * r.stride;
      index.assign(n, k + 100);
      want[n] = k + 100;
    }
    expect_same(index, want, absent);
    index.clear();
    EXPECT_EQ(index.find(r.first), node_row_index::npos);
    want.clear();
    index.reserve(r.count / 2);
    for (std::uint32_t k = 0; k < r.count / 2; ++k) {
      const std::uint32_t n = r.first + (2 * k + 1) * r.stride;
      index.assign(n, k);
      want[n] = k;
    }
    expect_same(index, want, {r.first});
  }
}

}  // namespace
