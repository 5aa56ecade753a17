// ConnectAlg::compute: method choice, seeds from the graph, the straight
// line, and attaching the found path to the model; the cube as the search
// sees it; smoothing and thinning.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "corelib/invariant.hh"
#include "fix/graph/connect-alg-priv.hh"
#include "fix/graph/connect-alg.hh"

namespace tulk::fix {

namespace connect_PRIV {

CubeRef::CubeRef(const cube& c, const affine_xform& xform, const std::array<std::uint32_t, 3>& offset)
    : type(c.type()), data(c.data()), ystride(c.ystride()) {
  const auto sz = c.sizes();
  // The transform is shared with the views: invert a copy.
  affine_xform x = xform;
  x.update_direction_inv();
  for (int a = 0; a < 3; ++a) {
    sizes[a] = sz[static_cast<std::size_t>(a)];
    resolution[a] = x.resolution[static_cast<std::size_t>(a)];
  }
  for (std::size_t i = 0; i < 9; ++i) {
    dir[i] = x.direction[i];
    dir_inv[i] = x.direction_inv[i];
  }
  for (int r = 0; r < 3; ++r) {
    corner[r] = x.origin[static_cast<std::size_t>(r)];
    for (int a = 0; a < 3; ++a) corner[r] += dir[3 * a + r] * offset[static_cast<std::size_t>(a)];
  }
}

std::int64_t CubeRef::xyzf2index(double x, double y, double z) const noexcept {
  const double p[3] = {x - corner[0], y - corner[1], z - corner[2]};
  std::uint64_t v[3];
  for (int a = 0; a < 3; ++a) {
    // Row a of the inverse: its entries are column-major like dir.
    const double va = dir_inv[a] * p[0] + dir_inv[3 + a] * p[1] + dir_inv[6 + a] * p[2];
    // Written so that NaN and points past 2^32 voxels are outside too.
    if (!(va >= 0 && va < sizes[a])) return -1;
    v[a] = static_cast<std::uint64_t>(va);
  }
  return static_cast<std::int64_t>(v[0] + rowlen() * (v[1] + std::uint64_t{sizes[1]} * v[2]));
}

std::array<double, 3> CubeRef::centre(std::int64_t voxel) const noexcept {
  const auto w = static_cast<std::uint64_t>(voxel);
  const std::uint64_t rest = w / rowlen();
  const double v[3] = {static_cast<double>(w % rowlen()) + 0.5, static_cast<double>(rest % sizes[1]) + 0.5,
                       static_cast<double>(rest / sizes[1]) + 0.5};
  std::array<double, 3> r;
  for (int i = 0; i < 3; ++i)
    r[static_cast<std::size_t>(i)] = corner[i] + dir[i] * v[0] + dir[3 + i] * v[1] + dir[6 + i] * v[2];
  return r;
}

double CubeRef::intensity(std::int64_t voxel) const noexcept {
  const auto w = static_cast<std::uint64_t>(voxel);
  const char* row = data + (w / rowlen()) * ystride;
  const std::uint64_t x = w % rowlen();
  if (type == cube_type::u8) return static_cast<unsigned char>(row[x]) / 255.0;
  std::uint16_t u;
  std::memcpy(&u, row + 2 * x, 2);
  return u / 65535.0;
}

double areaOfTriangle(const node_attr& a, const node_attr& b, const node_attr& c, double limit) {
  if (a.dist_to(c) > limit) return std::numeric_limits<double>::infinity();
  const double u[3] = {a.x() - b.x(), a.y() - b.y(), a.z() - b.z()};
  const double w[3] = {c.x() - b.x(), c.y() - b.y(), c.z() - b.z()};
  const double cx = u[1] * w[2] - u[2] * w[1], cy = u[2] * w[0] - u[0] * w[2], cz = u[0] * w[1] - u[1] * w[0];
  return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

namespace {

// sum of w_i p_i / div, on the fixed-point grid, attribute word 0.
node_attr blend(std::initializer_list<std::pair<double, const node_attr*>> parts, double div) {
  double s[3] = {0, 0, 0};
  for (const auto& [w, p] : parts)
    for (int i = 0; i < 3; ++i) s[i] += w * p->coord(i);
  return node_attr(s[0] / div, s[1] / div, s[2] / div);
}

double area(const node_attr& a, const node_attr& b, const node_attr& c) { return areaOfTriangle(a, b, c, 3.0); }

}  // namespace

std::vector<node_attr> smooth_and_thin(const std::vector<node_attr>& pts) {
  struct item {
    node_attr p;
    double area;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = pts.size();
  std::vector<item> l;
  l.reserve(n);
  if (n > 0) l.push_back({pts[0], inf});
  for (std::size_t j = 1; j + 1 < n; ++j)
    l.push_back({blend({{1, &pts[j - 1]}, {2, &pts[j]}, {1, &pts[j + 1]}}, 4), area(pts[j - 1], pts[j], pts[j + 1])});
  if (n > 1) l.push_back({pts[n - 1], inf});

  while (l.size() >= 3) {
    std::size_t r = 1;
    for (std::size_t i = 2; i + 1 < l.size(); ++i)
      if (l[i].area < l[r].area) r = i;
    if (!(l[r].area <= 0.5)) break;
    const node_attr rp = l[r].p, p = l[r - 1].p, q = l[r + 1].p;
    // The ends stay the centres of the seed voxels.
    if (r - 1 != 0) l[r - 1].p = blend({{2, &p}, {1, &rp}}, 3);
    if (r + 1 != l.size() - 1) l[r + 1].p = blend({{2, &q}, {1, &rp}}, 3);
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(r));
    const std::size_t P = r - 1, N = r, last = l.size() - 1;
    if (P != 0) {
      l[P].area = area(l[P - 1].p, p, q);
      if (P - 1 != 0) l[P - 1].area = area(l[P - 2].p, l[P - 1].p, p);
    }
    if (N != last) {
      l[N].area = area(p, q, l[N + 1].p);
      if (N + 1 != last) l[N + 1].area = area(q, l[N + 1].p, l[N + 2].p);
    }
  }
  std::vector<node_attr> out;
  out.reserve(l.size());
  for (const auto& it : l) out.push_back(it.p);
  return out;
}

}  // namespace connect_PRIV

namespace {

using namespace connect_PRIV;

std::array<double, 3> world(const Position& p) {
  const node_attr a = p.point();
  return {a.x(), a.y(), a.z()};
}

// m = 0: the end's voxel, or the points of its edge within 5 nodes. With
// the other end on the same edge a window stops at its own end: seeds
// between the two ends would let the search meet at once along the edge
// itself, with both ends on one node or on two linked already.
std::vector<seed> graph_seeds(const edge_model::view& r, const Position& p, const Position& other,
                              std::int64_t end_voxel, const CubeRef& cube) {
  const edge_model::position pos = p.graph_pos();
  if (pos.edge == 0) return {{end_voxel, 0}};
  const edge_model::edge& e = r._edges.at(pos.edge);
  const std::size_t idx = pos.index(), n = e.points.size();
  std::size_t lo = idx >= 5 ? idx - 5 : 0, hi = idx + 5;
  if (const edge_model::position o = other.graph_pos(); o.edge == pos.edge) {
    const std::size_t j = o.index();
    if (j > idx) hi = idx;
    if (j < idx) lo = idx;
  }
  std::vector<seed> out;
  for (std::size_t i = lo; i <= hi && i < n; ++i) {
    const node_attr& a = e.points[i];
    out.emplace_back(cube.xyzf2index(a.x(), a.y(), a.z()), static_cast<std::uint32_t>(i + 1));
  }
  return out;
}

// A seed outside the cube has no voxel to grow from.
void drop_outside(std::vector<seed>& s) { std::erase_if(s, [](const seed& x) { return x.first < 0; }); }

bool shares_a_voxel(const std::vector<seed>& a, const std::vector<seed>& b) {
  return std::any_of(a.begin(), a.end(), [&b](const seed& x) {
    return std::any_of(b.begin(), b.end(), [&x](const seed& y) { return x.first == y.first; });
  });
}

// Where the path attaches at one end: the end itself, or the edge point
// its seed stood for.
edge_model::position attach_at(const Position& p, std::int64_t mark) {
  if (mark == -1) return p.graph_pos();
  const edge_model::position p0 = p.graph_pos();
  TULK_INVARIANT(p0.edge);
  const auto k = static_cast<std::uint32_t>(~mark);
  return edge_model::position::on_edge(p0.edge, k - 1);
}

}  // namespace

delta<add_edge_> ConnectAlg::compute() {
  const std::uint32_t method = attempt % 3;
  if (method == 2) {
    auto r = model.lock_read();
    delta<add_edge_> out;
    out.left = model.to_anchor(cur_pos.graph_pos()).link;
    out.right = model.to_anchor(tgt_pos.graph_pos()).link;
    const auto c = world(cur_pos), t = world(tgt_pos);
    const double d = std::hypot(t[0] - c[0], t[1] - c[1], t[2] - c[2]);
    const auto n = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(d / 1.6 + 0.6)));
    for (std::uint32_t k = 0; k <= n; ++k) {
      double v[3];
      for (std::size_t i = 0; i < 3; ++i) v[i] = (k * t[i] + (n - k) * c[i]) / n;
      node_attr a(v[0], v[1], v[2]);
      a.misc = misc_examined;
      out.nodes.push_back(a);
    }
    return out;
  }
  if (!cube || (cube.type() != cube_type::u8 && cube.type() != cube_type::u16)) return {};
  const CubeRef ref(cube, xform, offset);
  const auto c = world(cur_pos), t = world(tgt_pos);
  const std::int64_t start = ref.xyzf2index(c[0], c[1], c[2]), goal = ref.xyzf2index(t[0], t[1], t[2]);
  if (start == goal) return {};
  std::vector<seed> ss{{start, 0}}, gs{{goal, 0}};
  if (method == 0) {
    auto r = model.lock_read();
    ss = graph_seeds(r, cur_pos, tgt_pos, start, ref);
    gs = graph_seeds(r, tgt_pos, cur_pos, goal, ref);
  }
  drop_outside(ss);
  drop_outside(gs);
  // A voxel seeded from both ends (a node and a point of its own edge):
  // the ends touch already, and a search would meet there on one voxel.
  if (shares_a_voxel(ss, gs)) return {};
  const voxel_path vp = astar(ref, range, ss, gs, cancel);
  if (vp.voxels.size() < 2) return {};
  std::vector<node_attr> pts;
  pts.reserve(vp.voxels.size());
  for (std::int64_t v : vp.voxels) {
    const auto w = ref.centre(v);
    pts.emplace_back(w[0], w[1], w[2]);
  }
  delta<add_edge_> out;
  out.nodes = smooth_and_thin(pts);
  {
    auto r = model.lock_read();
    out.left = model.to_anchor(attach_at(cur_pos, vp.start_mark)).link;
    out.right = model.to_anchor(attach_at(tgt_pos, vp.goal_mark)).link;
  }
  // Both ends on one node is a loop of nothing, which no server takes.
  if (out.left.node != 0 && out.left == out.right) return {};
  for (node_attr& a : out.nodes) a.misc |= misc_examined;
  return out;
}

}  // namespace tulk::fix
