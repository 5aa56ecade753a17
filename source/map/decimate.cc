/*
 * Cuts the tree into unbranched stretches, thins each one smallest triangle first, and relinks the
 * survivors. decimate_impl walks from the lower end of a stretch to its upper end and hands the
 * points to simplify, which rates them with areaOfTriangle and re-rates the inner neighbours after
 * each removal. link and removed carry the outcome to a last pass that copies the kept nodes in
 * input order; that pass needs parents to stand before their children.
 */
#include "map/decimate.hh"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/swc-data.hh"
#include "corelib/vec3-math.hh"

namespace tulk::map {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kNoLink = -1;

// Whether m may lie on the segment from a to c (v = c - a, l2 = |v|^2):
// it projects onto the segment and lies within h of it. A segment of no
// length is its end point.
bool near_segment(const vec3<double>& a, const vec3<double>& c, const vec3<double>& v, double l2, double h,
                  const vec3<double>& m) {
  if (!(l2 > 0)) return norm2(a - m) <= h * h;
  if (!(dot(a - m, v) <= 0 && dot(c - m, v) >= 0)) return false;
  // The cross product's length is |v| times the distance of m from the line, so squares compare
  // without a root or a division. With a = (0,0,0), c = (10,0,0), m = (4,1,0) this reads 100 <= h
  // * h * 100, so h = 1 just passes.
  return norm2(cross(a - m, c - m)) <= h * h * l2;
}

}  // namespace

Point::Point(const vec3<double>& p, std::size_t i) : pos(p), idx(i), area(kInf) {}

double areaOfTriangle(const Point& a, const Point& b, const Point& c, double d, double h) {
  const vec3<double> v = c.pos - a.pos;
  const double l2 = norm2(v);
  // Negated so that a NaN length also yields kInf.
  if (!(l2 <= d * d)) return kInf;
  if (!near_segment(a.pos, c.pos, v, l2, h, b.pos)) return kInf;
  for (const vec3<double>& m : b.misc)
    if (!near_segment(a.pos, c.pos, v, l2, h, m)) return kInf;
  return std::sqrt(norm2(cross(a.pos - b.pos, c.pos - b.pos))) / 2;
}

namespace {

// Simplifies one stretch in place: the points left, in order.
void simplify(std::vector<Point>& pts, double d, double h) {
  const std::size_t m = pts.size();
  if (m <= 2) return;
  std::vector<std::size_t> prev(m), next(m);
  std::vector<bool> gone(m);
  // Eligible points by (area, place), so that equal areas go nearest the
  // start first.
  std::set<std::pair<double, std::size_t>> queue;
  for (std::size_t k = 0; k < m; ++k) {
    // prev[0] wraps round and next[m - 1] is m; neither is read, since the two ends are never
    // removed or rated.
    prev[k] = k - 1;
    next[k] = k + 1;
  }
  for (std::size_t k = 1; k + 1 < m; ++k) {
    pts[k].area = areaOfTriangle(pts[k - 1], pts[k], pts[k + 1], d, h);
    if (pts[k].area < kInf) queue.emplace(pts[k].area, k);
  }
  const auto rate = [&](std::size_t k) {
    // The set entry is found by its old area, so it has to go before the area changes.
    if (pts[k].area < kInf) queue.erase({pts[k].area, k});
    pts[k].area = areaOfTriangle(pts[prev[k]], pts[k], pts[next[k]], d, h);
    if (pts[k].area < kInf) queue.emplace(pts[k].area, k);
  };

  while (!queue.empty()) {
    const std::size_t x = queue.begin()->second;
    queue.erase(queue.begin());
    const std::size_t p = prev[x], n = next[x];
    next[p] = n;
    prev[n] = p;
    gone[x] = true;

    // Both neighbours inherit the removed point and all it stood for, because removing either one
    // later makes a segment that must pass near these points too. The two ends need no such list,
    // as they stay.
    std::vector<vec3<double>> group = std::move(pts[x].misc);
    group.push_back(pts[x].pos);
    if (p != 0) {
      pts[p].misc.insert(pts[p].misc.end(), group.begin(), group.end());
      rate(p);
    }
    if (n != m - 1) {
      std::vector<vec3<double>>& misc = pts[n].misc;
      if (misc.empty()) {
        misc = std::move(group);
      } else {
        misc.insert(misc.end(), group.begin(), group.end());
      }
      rate(n);
    }
  }

  std::size_t out = 0;
  for (std::size_t k = 0; k < m; ++k)
    if (!gone[k]) pts[out++] = std::move(pts[k]);
  pts.erase(pts.begin() + static_cast<std::ptrdiff_t>(out), pts.end());
}

}  // namespace

std::vector<swc_node> decimate_impl(std::vector<swc_node> nodes, double d, double h, const std::vector<bool>& pinned) {
  const std::size_t n = nodes.size();
  const auto parent = [&](std::size_t k) { return static_cast<std::size_t>(nodes[k].par_id); };
  const auto is_root = [&](std::size_t k) { return nodes[k].par_id == par_idx_null; };
  std::vector<std::uint32_t> children(n);
  for (std::size_t k = 0; k < n; ++k)
    if (!is_root(k)) ++children[parent(k)];
  // A node inside a stretch: one parent, one child, not pinned.
  const auto interior = [&](std::size_t k) {
    return !is_root(k) && children[k] == 1 && (pinned.empty() || !pinned[k]);
  };

  std::vector<std::int64_t> link(n, kNoLink);
  std::vector<bool> removed(n);
  std::vector<Point> pts;
  for (std::size_t k = n; k-- > 0;) {
    if (interior(k) || is_root(k)) continue;
    pts.clear();
    pts.emplace_back(position(nodes[k]), k);
    for (std::size_t up = parent(k);; up = parent(up)) {
      pts.emplace_back(position(nodes[up]), up);
      if (!interior(up)) break;
    }
    simplify(pts, d, h);
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      const std::size_t u = pts[i].idx, w = pts[i + 1].idx;
      link[u] = static_cast<std::int64_t>(w);
      for (std::size_t x = parent(u); x != w; x = parent(x)) removed[x] = true;
    }
  }

  std::vector<swc_node> out;
  for (std::size_t k = 0; k < n; ++k) {
    if (removed[k]) continue;
    swc_node node = nodes[k];
    if (link[k] != kNoLink) {
      TULK_INVARIANT(node.par_id != par_idx_null);
      // The kept ancestor stands earlier and holds its output position.
      node.par_id = link[static_cast<std::size_t>(link[k])];
    }
    // From here link[k] changes meaning, from the input index of the kept ancestor to k's own
    // output position. In a chain 0-1-2-3 with 1 removed, link[3] is 2 and link[2] has become 1,
    // so node 3 gets par_id 1.
    link[k] = static_cast<std::int64_t>(out.size());
    out.push_back(node);
  }
  return out;
}

}  // namespace tulk::map
