// Where a commit acts, and whether two commits act near each other.
//
// A commit's changes are recorded as segments between node positions
// (LineInt, fixed point; a single node is a segment from its position to
// itself). A spatial_info is the record of one commit built from them:
// its box (every end point, widened by 5 units on each side) and its
// segments in the units of node positions. Two records are compared by
// check(): 3 when either is empty (the commit touched no recorded
// position), 0 when their boxes are disjoint, 2 when some pair of their
// segments is near, 1 otherwise.
//
// spatial_query arranges one record in a grid for many checks against
// others; it gives exactly the results of spatial_info::check and pays off
// when both records hold many segments.
//
// Plain values and const operations: any thread, no shared state. A
// spatial_query refers to its record, which must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct LineInt {
  // x, y, z of the first node, then x, y, z of the second.
  std::array<std::int32_t, 6> v{};

  friend bool operator==(const LineInt&, const LineInt&) = default;

  struct hash {
    std::size_t operator()(const LineInt& l) const noexcept;
  };
};

using line_set = std::unordered_set<LineInt, LineInt::hash>;

struct spatial_info {
  struct Line {
    std::array<double, 3> p0{};
    std::array<double, 3> p1{};
    double len = 0;

    // Every distance between an end point of this segment and one of o's
    // is at most len + 1 + o.len. Symmetric; false when a distance is NaN.
    bool near(const Line& o) const noexcept;
  };

  // The id of a slot that never received a record.
  static constexpr std::uint64_t PLACEHOLDER_ID = 9999999999999ull;

  std::uint64_t id = PLACEHOLDER_ID;
  // Empty, or the box followed by one entry per segment.
  std::vector<Line> lines;

  spatial_info() = default;
  spatial_info(std::uint64_t id, const line_set& set);

  // 0 disjoint, 1 overlapping, 2 near, 3 empty.
  int check(const spatial_info& other) const noexcept;

  bool empty() const noexcept { return lines.empty(); }
  std::size_t num_segments() const noexcept { return lines.empty() ? 0 : lines.size() - 1; }
};

// The Euclidean distance used for segment lengths and nearness.
double spatial_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) noexcept;

class spatial_query {
 public:
  explicit spatial_query(const spatial_info& rec);

  // The same result as rec.check(other).
  int check(const spatial_info& other) const noexcept;

 private:
  struct cell {
    std::array<std::int64_t, 3> k;
    friend auto operator<=>(const cell&, const cell&) = default;
    struct hash {
      std::size_t operator()(const cell& c) const noexcept {
        return static_cast<std::size_t>(c.k[0] * 73856093 ^ c.k[1] * 19349663 ^ c.k[2] * 83492791);
      }
    };
  };

  cell cell_of(const std::array<double, 3>& p) const noexcept;
  // True when some segment of the record is near to s.
  bool any_near(const spatial_info::Line& s) const noexcept;
  bool any_near_in(const std::vector<std::uint32_t>& segs, const spatial_info::Line& s) const noexcept;

  const spatial_info& _rec;
  bool _indexed = false;
  double _cell = 1;       // cell edge
  double _max_short = 0;  // longest segment kept in the grid
  // Segment indices (into _rec.lines) sorted by the cell of their first
  // point; and the others (long or not finite), always scanned.
  std::vector<std::pair<cell, std::uint32_t>> _grid;
  // Each occupied cell's range in _grid.
  std::unordered_map<cell, std::pair<std::uint32_t, std::uint32_t>, cell::hash> _cells;
  std::vector<std::uint32_t> _rest;
  std::vector<std::uint32_t> _all;
};
