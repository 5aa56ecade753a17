/*
 * Turns a commit's set of fixed-point segments into a record of doubles with its bounding box in
 * slot 0, and grades how close two records are. The plain comparison tests the boxes first, then
 * every pair of segments until one is near. The query class files one record's short segments in a
 * grid by their first point, so each segment of the other record meets only the candidates around
 * it. Segments that are long or not finite stay in a separate list that is always scanned.
 */
#include "vovoro/spatial-index.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corelib/model.hh"

namespace {

using Line = spatial_info::Line;

std::array<double, 3> decode(std::int32_t x, std::int32_t y, std::int32_t z) noexcept {
  return {tulk::coord_code::dec(x), tulk::coord_code::dec(y), tulk::coord_code::dec(z)};
}

bool finite(const Line& l) noexcept {
  for (std::size_t i = 0; i < 3; ++i)
    if (!std::isfinite(l.p0[i]) || !std::isfinite(l.p1[i])) return false;
  return std::isfinite(l.len);
}

// Takes box entries, where p0 holds the minima and p1 the maxima, which ordinary segments don't
// guarantee. Boxes that merely touch are not disjoint.
bool boxes_disjoint(const Line& a, const Line& b) noexcept {
  for (std::size_t i = 0; i < 3; ++i)
    if (a.p0[i] > b.p1[i] || b.p0[i] > a.p1[i]) return true;
  return false;
}

// Records with this many segments or more are worth a grid.
constexpr std::size_t MIN_INDEXED = 64;

}  // namespace

std::size_t LineInt::hash::operator()(const LineInt& l) const noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (std::int32_t c : l.v) {
    h ^= static_cast<std::uint32_t>(c);
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  return static_cast<std::size_t>(h);
}

double spatial_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) noexcept {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Two single nodes have length 0, so they are near up to 1 unit apart; longer segments reach
// further.
bool Line::near(const Line& o) const noexcept {
  const double t = len + 1.0 + o.len;
  return spatial_distance(p0, o.p0) <= t && spatial_distance(p0, o.p1) <= t && spatial_distance(p1, o.p0) <= t &&
         spatial_distance(p1, o.p1) <= t;
}

spatial_info::spatial_info(std::uint64_t id_, const line_set& set) : id(id_) {
  if (set.empty()) return;
  lines.reserve(set.size() + 1);
  // Reserves slot 0 for the box, whose bounds are known only after the loop, so segments start at
  // index 1.
  lines.emplace_back();
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  // A coordinate that is not a number bounds nothing: its axis is open.
  std::array<bool, 3> open{};
  const auto track = [&](const std::array<double, 3>& p) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (std::isnan(p[i])) open[i] = true;
      // A NaN as second argument loses the comparison inside min and max, so the bound gathered so
      // far survives.
      lo[i] = std::min(lo[i], p[i]);
      hi[i] = std::max(hi[i], p[i]);
    }
  };
  for (const LineInt& li : set) {
    Line l;
    l.p0 = decode(li.v[0], li.v[1], li.v[2]);
    l.p1 = decode(li.v[3], li.v[4], li.v[5]);
    l.len = spatial_distance(l.p0, l.p1);
    track(l.p0);
    track(l.p1);
    lines.push_back(l);
  }
  Line& box = lines.front();
  for (std::size_t i = 0; i < 3; ++i) {
    box.p0[i] = open[i] ? -inf : lo[i] - 5;
    box.p1[i] = open[i] ? inf : hi[i] + 5;
  }
}

int spatial_info::check(const spatial_info& o) const noexcept {
  if (lines.empty() || o.lines.empty()) return 3;
  // The boxes decide first: two parallel segments of length 100 lying 20 apart would pass near(),
  // yet their boxes, widened by 5 each, are disjoint and give 0.
  if (boxes_disjoint(lines.front(), o.lines.front())) return 0;
  for (std::size_t i = 1; i < lines.size(); ++i)
    for (std::size_t j = 1; j < o.lines.size(); ++j)
      if (lines[i].near(o.lines[j])) return 2;
  return 1;
}

spatial_query::spatial_query(const spatial_info& rec) : _rec(rec) {
  const std::size_t n = rec.num_segments();
  if (n < MIN_INDEXED) return;
  _indexed = true;
  std::vector<double> lens;
  lens.reserve(n);
  for (std::size_t j = 1; j <= n; ++j)
    if (finite(rec.lines[j])) lens.push_back(rec.lines[j].len);
  double limit = -1;  // nothing finite: every segment is scanned
  if (!lens.empty()) {
    // With 64 finite lengths this is index 57 in sorted order; if that length is 2, segments up to
    // 9 go into the grid.
    auto q = lens.begin() + static_cast<std::ptrdiff_t>(lens.size() * 9 / 10);
    std::nth_element(lens.begin(), q, lens.end());
    // Outliers would make every cell large; they are scanned instead.
    limit = 4 * *q + 1;
  }
  for (std::uint32_t j = 1; j <= n; ++j) {
    const Line& l = rec.lines[j];
    _all.push_back(j);
    if (finite(l) && l.len <= limit) {
      _max_short = std::max(_max_short, l.len);
      // The cell is filled in below, since the cell edge depends on the longest segment kept.
      _grid.emplace_back(cell{}, j);
    } else {
      _rest.push_back(j);
    }
  }
  _cell = _max_short + 1;
  for (auto& [c, j] : _grid) c = cell_of(rec.lines[j].p0);
  // Sorting brings equal cells together, so each cell becomes one half-open range of _grid.
  std::sort(_grid.begin(), _grid.end());
  for (std::uint32_t k = 0; k < _grid.size();) {
    std::uint32_t e = k;
    while (e < _grid.size() && _grid[e].first == _grid[k].first) ++e;
    _cells.emplace(_grid[k].first, std::make_pair(k, e));
    k = e;
  }
}

spatial_query::cell spatial_query::cell_of(const std::array<double, 3>& p) const noexcept {
  cell c;
  // Floor, not truncation, keeps cells equally wide across zero and matches the rounding of the
  // search range in any_near.
  for (std::size_t i = 0; i < 3; ++i) c.k[i] = static_cast<std::int64_t>(std::floor(p[i] / _cell));
  return c;
}

bool spatial_query::any_near_in(const std::vector<std::uint32_t>& segs, const Line& s) const noexcept {
  for (std::uint32_t j : segs)
    if (_rec.lines[j].near(s)) return true;
  return false;
}

bool spatial_query::any_near(const Line& s) const noexcept {
  if (any_near_in(_rest, s)) return true;
  if (_grid.empty()) return false;
  // An infinite length can still satisfy near(), but no cell range can be computed for it.
  if (!finite(s)) return any_near_in(_all, s);
  // A near pair has its first points within r of each other on every axis;
  // a little slack absorbs rounding.
  const double r = _max_short + 1.0 + s.len;
  std::array<std::int64_t, 3> from{}, to{};
  double cells = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    const double slack = 1e-9 * (std::fabs(s.p0[i]) + r + 1);
    const double a = std::floor((s.p0[i] - r - slack) / _cell), b = std::floor((s.p0[i] + r + slack) / _cell);
    // With _max_short 4, s.len 2 and a coordinate of 11, r is 7 and the edge 5: cells 0 to 3, four
    // per axis. If all axes are alike that makes 64 cells, and a grid of fewer than 128 entries is
    // scanned directly.
    cells *= b - a + 1;
    from[i] = static_cast<std::int64_t>(std::max(a, -1e15));
    to[i] = static_cast<std::int64_t>(std::min(b, 1e15));
  }
  // Looking up a cell costs about two nearness tests.
  if (2 * cells > static_cast<double>(_grid.size())) {
    for (const auto& [c, j] : _grid)
      if (_rec.lines[j].near(s)) return true;
    return false;
  }
  for (std::int64_t x = from[0]; x <= to[0]; ++x)
    for (std::int64_t y = from[1]; y <= to[1]; ++y)
      for (std::int64_t z = from[2]; z <= to[2]; ++z) {
        const auto it = _cells.find(cell{{x, y, z}});
        if (it == _cells.end()) continue;
        for (std::uint32_t k = it->second.first; k < it->second.second; ++k)
          if (_rec.lines[_grid[k].second].near(s)) return true;
      }
  return false;
}

int spatial_query::check(const spatial_info& o) const noexcept {
  if (!_indexed || o.num_segments() < 4) return _rec.check(o);
  if (_rec.lines.empty() || o.lines.empty()) return 3;
  // Must precede the segment search, as in spatial_info::check, or near segments in disjoint boxes
  // would give 2 instead of 0.
  if (boxes_disjoint(_rec.lines.front(), o.lines.front())) return 0;
  for (std::size_t j = 1; j < o.lines.size(); ++j)
    if (any_near(o.lines[j])) return 2;
  return 1;
}
