#include "brief/sparsity.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>

#include "corelib/vec3-math.hh"

namespace tulk::brief {
namespace {

// Nodes are binned in cubic cells of this edge: cell k holds the
// coordinates from 32 k - 16 to 32 k + 16.
constexpr double kCellScale = 0.03125;
constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();

struct BinKey {
  std::int32_t x, y, z;
  friend bool operator==(const BinKey&, const BinKey&) = default;
};

struct BinKeyHash {
  std::size_t operator()(const BinKey& k) const noexcept {
    const auto h = static_cast<std::int32_t>((static_cast<std::uint32_t>(k.z) << 31) ^
                                             (static_cast<std::uint32_t>(k.y) << 15) ^ static_cast<std::uint32_t>(k.x));
    return static_cast<std::size_t>(static_cast<std::int64_t>(h));
  }
};

struct BinVal {
  BinKey key;
  std::uint64_t count = 0;
  std::size_t head = kEnd;  // first node of the cell's list
  vec3<double> lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()};
  vec3<double> hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity()};
};

constexpr double kKeyMin = std::numeric_limits<std::int32_t>::min();
constexpr double kKeyMax = std::numeric_limits<std::int32_t>::max();

// Rounded to nearest, halves away from zero; saturated, so that coordinates
// beyond the grid (or not numbers) still get a cell.
std::int32_t cell_of(double coordinate) {
  const double v = coordinate * kCellScale;
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::lround(std::clamp(v, kKeyMin, kKeyMax)));
}

// The keys k whose cell interval overlaps (lo, hi) strictly:
// lo < 32 k + 16 and 32 k - 16 < hi. False when there are none.
bool key_range(double lo, double hi, std::int32_t& first, std::int32_t& last) {
  const double a = std::floor((lo - 16) / 32) + 1;
  const double b = std::ceil((hi + 16) / 32) - 1;
  if (!(a <= b) || b < kKeyMin || a > kKeyMax) return false;
  first = static_cast<std::int32_t>(std::max(a, kKeyMin));
  last = static_cast<std::int32_t>(std::min(b, kKeyMax));
  return true;
}

bool boxes_overlap(const vec3<double>& lo, const vec3<double>& hi, const BinVal& k) {
  for (int a = 0; a < 3; ++a)
    if (!(lo[a] < k.hi[a] && k.lo[a] < hi[a])) return false;
  return true;
}

}  // namespace

sparsity_result compute_sparsity(const std::vector<swc_node>& nodes, double r) {
  const std::size_t n = nodes.size();
  sparsity_result res;
  res.nadj.assign(n, 0);
  res.len.assign(n, 0);

  std::vector<BinVal> cells;
  std::unordered_map<BinKey, std::size_t, BinKeyHash> cell_index;
  std::vector<std::size_t> next(n, kEnd);
  for (std::size_t i = 0; i < n; ++i) {
    const vec3<double> p = position(nodes[i]);
    const BinKey key{cell_of(p.x), cell_of(p.y), cell_of(p.z)};
    const auto [it, fresh] = cell_index.try_emplace(key, cells.size());
    if (fresh) cells.push_back(BinVal{key});
    BinVal& cell = cells[it->second];
    ++cell.count;
    next[i] = cell.head;
    cell.head = i;
    for (int a = 0; a < 3; ++a) {
      if (p[a] < cell.lo[a]) cell.lo[a] = p[a];
      if (p[a] > cell.hi[a]) cell.hi[a] = p[a];
    }
    res.max_count = std::max(res.max_count, cell.count);
  }

  const double r2 = r * r;
  std::vector<const BinVal*> near;
  std::vector<std::size_t> inside;
  std::vector<std::size_t> mark(n, kEnd);  // mark[j] == i: j is within r of i
  for (const BinVal& b : cells) {
    // Every point within r of a node of b lies in this box.
    const vec3<double> lo = b.lo - vec3<double>{r, r, r};
    const vec3<double> hi = b.hi + vec3<double>{r, r, r};
    near.clear();
    std::int32_t first[3], last[3];
    bool any = true;
    double volume = 1;
    for (int a = 0; a < 3 && any; ++a) {
      any = key_range(lo[a], hi[a], first[a], last[a]);
      volume *= static_cast<double>(last[a]) - first[a] + 1;
    }
    if (!any) {
      // No cell, not even b's own: its coordinates are not numbers.
    } else if (volume <= 2.0 * static_cast<double>(cells.size())) {
      for (std::int64_t x = first[0]; x <= last[0]; ++x)
        for (std::int64_t y = first[1]; y <= last[1]; ++y)
          for (std::int64_t z = first[2]; z <= last[2]; ++z) {
            const auto k = cell_index.find(
                BinKey{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)});
            if (k != cell_index.end() && boxes_overlap(lo, hi, cells[k->second])) near.push_back(&cells[k->second]);
          }
    } else {
      // A radius of many cells: fewer cells are occupied than the box holds.
      for (const BinVal& k : cells)
        if (boxes_overlap(lo, hi, k)) near.push_back(&k);
    }

    for (std::size_t i = b.head; i != kEnd; i = next[i]) {
      const vec3<double> pi = position(nodes[i]);
      inside.clear();
      for (const BinVal* k : near)
        for (std::size_t j = k->head; j != kEnd; j = next[j])
          if (norm2(pi - position(nodes[j])) < r2) inside.push_back(j);
      for (std::size_t j : inside) mark[j] = i;
      res.nadj[i] = static_cast<std::uint32_t>(inside.size());
      double len = 0;
      for (std::size_t j : inside) {
        const std::int64_t p = nodes[j].par_id;
        if (p != par_idx_null && mark[static_cast<std::size_t>(p)] == i)
          len += distance(position(nodes[j]), position(nodes[static_cast<std::size_t>(p)]));
      }
      res.len[i] = len;
    }
  }
  return res;
}

void sparsity_impl(const SwcData& data, double r, std::ostream& out, std::ostream& err) {
  const sparsity_result res = compute_sparsity(data.nodes, r);
  err << "max cnt: " << res.max_count << '\n' << std::flush;
  swc_output w(out);
  for (std::size_t i = 0; i < data.nodes.size(); ++i) {
    swc_node n = data.nodes[i];
    n.type = static_cast<std::int32_t>(res.nadj[i]);
    n.radius = res.len[i];
    if (n.par_id != par_idx_null) n.par_id = data.nodes[static_cast<std::size_t>(n.par_id)].id;
    w.node(n);
  }
}

}  // namespace tulk::brief
