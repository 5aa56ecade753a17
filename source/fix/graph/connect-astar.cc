// The bidirectional A* of the path search: both sides grow at once from
// their seeds; a voxel reached from the other side becomes a meeting entry
// whose cost is the whole route, and popping one ends the search.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "corelib/print.hh"
#include "fix/graph/connect-alg-priv.hh"

namespace tulk::fix::connect_PRIV {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t max_expansions = 500000;

// Entry states: the sign names the side (- start, + goal); 3 open, 2
// closed, 1 meeting entry, 0 superseded.
struct AstarNode {
  // A seed's own_parent is the bitwise complement of its second value, so 0 becomes -1 and 4
  // becomes -5. Voxel indices are never negative, so the sign alone tells chain() where to stop.
  std::int64_t own_parent;    // previous voxel on the own side, or a seed mark
  std::int64_t other_parent;  // meeting entries: the other side's previous voxel or mark
  std::int64_t voxel;
  double g;       // cost along the own side
  double length;  // world length along the own side
  double h;       // estimate; meeting entries: the other side's cost
  std::int8_t state;
  double f() const noexcept { return g + h; }
};

struct move {
  int dx, dy, dz, axis;
};
constexpr move moves[6] = {{-1, 0, 0, 0}, {1, 0, 0, 0}, {0, -1, 0, 1}, {0, 1, 0, 1}, {0, 0, -1, 2}, {0, 0, 1, 2}};

class search {
 public:
  search(const CubeRef& cube, std::array<double, 2> range, const std::vector<seed>& start,
         const std::vector<seed>& goal, const std::atomic<std::uint8_t>& cancel)
      : _cube(cube), _low(range[0]), _high(range[1]), _cancel(cancel) {
    _map.max_load_factor(1.0);
    for (const auto& s : start) _start_centres.push_back(cube.centre(s.first));
    for (const auto& s : goal) _goal_centres.push_back(cube.centre(s.first));
    // Seeds have f 0 and every step costs more than 0, so the seeds of both sides leave the heap
    // before any voxel reached from them.
    for (const auto& s : start) push({~std::int64_t{s.second}, -1, s.first, 0, 0, 0, -3});
    for (const auto& s : goal) push({~std::int64_t{s.second}, -1, s.first, 0, 0, 0, 3});
  }

  std::uint64_t expansions() const noexcept { return _expansions; }

  voxel_path run() {
    std::uint64_t& counter = _expansions;
    while (!_heap.empty()) {
      const std::size_t at = pop();
      // This has to be a copy: expand() appends to _nodes, and a reallocation would leave a
      // reference dangling.
      const AstarNode e = _nodes[at];
      switch (e.state) {
        // Superseded entries are not taken out of the heap when they are replaced; they are
        // dropped here and do not count as expansions.
        case 0: continue;
        case -1:
        case 1: return path(e);
        case -3:
        case 3:
          // Closing is final. expand() passes over closed voxels of either side, so the parents
          // that chain() follows later stay as they were.
          _nodes[at].state = e.state < 0 ? -2 : 2;
          ++counter;
          break;
        default:
          std::fprintf(stderr, "WRONG state1 %hhd!\n", e.state);
          return {};
      }
      if (counter % 100 == 0) {
        if (_cancel.load(std::memory_order_relaxed) & 1) return {};
        if (counter % 100000 == 0) print("compute: loop: ", counter);
        // Tested only at multiples of 100, so a search that finds nothing stops at expansion
        // 500100.
        if (counter > max_expansions) return {};
      }
      if (!expand(e)) return {};
    }
    return {};
  }

 private:
  double brightness(std::int64_t v) const noexcept {
    const double i = _cube.intensity(v);
    if (i < _low) return 0;
    if (i > _high) return 255;
    // With low equal to high, only an intensity equal to both gets this far, and the division
    // below would be 0/0. Otherwise the window maps linearly: 0.45 in 0.2 to 0.7 gives 127.5.
    if (_high - _low == 0) return 127.5;
    return (i - _low) / (_high - _low) * 255;
  }

  double heuristic(std::int64_t v, double g, double len, int sigma) const {
    const auto& other = sigma < 0 ? _goal_centres : _start_centres;
    if (other.empty()) return inf;
    const auto c = _cube.centre(v);
    double d = inf;
    for (const auto& s : other) d = std::min(d, std::hypot(c[0] - s[0], c[1] - s[1], c[2] - s[2]));
    // Distance to the nearest seed of the other side, priced at the average cost per length so
    // far: d 10, len 4 and g 2 give 10 / 2.007, about 4.98. g must be above 0, which holds because
    // callers pass the cost after a step.
    return d / (len / g + 0.007);
  }

  void push(const AstarNode& n) {
    const std::size_t idx = _nodes.size();
    _nodes.push_back(n);
    // The map names the newest entry of a voxel. Whoever replaces an entry sets the old one to
    // state 0 first and then pushes, so a mapped entry is never superseded.
    _map[n.voxel] = idx;
    _heap.push_back(idx);
    std::size_t i = _heap.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(f(parent) > f(i))) break;
      std::swap(_heap[parent], _heap[i]);
      i = parent;
    }
  }

  std::size_t pop() {
    const std::size_t top = _heap.front();
    _heap.front() = _heap.back();
    _heap.pop_back();
    std::size_t i = 0;
    for (;;) {
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l >= _heap.size()) break;
      // Take the cheaper child, or the left one on a tie or when there is no right one.
      const std::size_t c = (r < _heap.size() && f(l) > f(r)) ? r : l;
      if (f(c) > f(i)) break;
      std::swap(_heap[c], _heap[i]);
      i = c;
    }
    return top;
  }

  double f(std::size_t heap_pos) const noexcept { return _nodes[_heap[heap_pos]].f(); }

  // False on broken bookkeeping.
  bool expand(const AstarNode& e) {
    const int sigma = e.state < 0 ? -1 : 1;
    const auto sig8 = static_cast<std::int8_t>(sigma);
    const std::uint64_t rowlen = _cube.rowlen(), w = static_cast<std::uint64_t>(e.voxel);
    // Undoes the index formula below: with rowlen 64 and sizes[1] 50, voxel 3331 gives x 3 and
    // rest 52, hence y 2 and z 1.
    const std::uint64_t rest = w / rowlen;
    const std::uint32_t xyz[3] = {static_cast<std::uint32_t>(w % rowlen), static_cast<std::uint32_t>(rest % _cube.sizes[1]),
                                  static_cast<std::uint32_t>(rest / _cube.sizes[1])};
    const double bw = 1 / (brightness(e.voxel) + 0.007);
    for (const move& mv : moves) {
      const std::uint32_t n[3] = {xyz[0] + static_cast<std::uint32_t>(mv.dx), xyz[1] + static_cast<std::uint32_t>(mv.dy),
                                  xyz[2] + static_cast<std::uint32_t>(mv.dz)};
      // A step below 0 wraps to 4294967295, so this one test covers both faces of the cube.
      if (n[0] >= _cube.sizes[0] || n[1] >= _cube.sizes[1] || n[2] >= _cube.sizes[2]) continue;
      const auto v = static_cast<std::int64_t>(n[0] + rowlen * (n[1] + std::uint64_t{_cube.sizes[1]} * n[2]));
      const double len = _cube.resolution[mv.axis];
      // Half the step is charged at each voxel's own price, about 0.0039 per unit at brightness
      // 255 and 142.9 at 0. The price is the same in both directions, so costs of the two sides
      // can be added.
      const double m = e.g + 0.5 * len * (bw + 1 / (brightness(v) + 0.007));
      const double nl = e.length + len;
      const auto slot = _map.find(v);
      if (slot == _map.end()) {
        push({e.voxel, -1, v, m, nl, heuristic(v, m, nl, sigma), static_cast<std::int8_t>(3 * sigma)});
        continue;
      }
      // push() may reallocate _nodes and invalidate o, so each branch copies what it needs and
      // marks o superseded before pushing.
      AstarNode& o = _nodes[slot->second];
      const std::int8_t a = o.state;
      if (a == 2 || a == -2) continue;
      if (a == 0) {
        std::fprintf(stderr, "WRONG state2 %hhd\n", a);
        return false;
      }
      if (a == 3 * sigma) {
        // Same side, still open: a cheaper way in replaces the entry, since the heap cannot
        // re-sort an entry in place.
        if (!(o.g > m)) continue;
        const std::int64_t other = o.other_parent;
        o.state = 0;
        push({e.voxel, other, v, m, nl, heuristic(v, m, nl, sigma), a});
      } else if (a == -3 * sigma) {
        // The other side has opened this voxel but not expanded it. Its parent and cost move into
        // the new entry, whose f is then the cost of both halves with no estimate left.
        const std::int64_t other = o.own_parent;
        const double other_g = o.g;
        o.state = 0;
        push({e.voxel, other, v, m, nl, other_g, sig8});
      } else {
        // A meeting entry, oriented to this side (a == sigma) or the other.
        const bool mine = a == sigma;
        const double cost = mine ? o.g : o.h;
        // Either side may improve its own half. For a start entry with g 3 and h 5, the goal side
        // arriving at cost 4 makes a goal entry with g 4 and h 3, and the route drops from 8 to 7.
        if (!(cost > m)) continue;
        const std::int64_t other = mine ? o.other_parent : o.own_parent;
        const double other_cost = mine ? o.h : o.g;
        o.state = 0;
        push({e.voxel, other, v, m, nl, other_cost, sig8});
      }
    }
    return true;
  }

  // Voxels from p back to a seed; the seed mark that ends them, or 0 when
  // the parents do not end (broken bookkeeping).
  std::int64_t chain(std::int64_t p, std::vector<std::int64_t>& out) const {
    for (std::size_t steps = 0; p >= 0; ++steps) {
      // A sound chain visits no voxel twice, so more steps than entries means a cycle. 0 is free
      // as the failure value because marks are negative.
      if (steps > _nodes.size()) return 0;
      out.push_back(p);
      p = _nodes[_map.at(p)].own_parent;
    }
    return p;
  }

  voxel_path path(const AstarNode& m) const {
    // Only own holds the meeting voxel, so it appears once in the route. Both lists run from the
    // meeting point to a seed, hence the start half is reversed: 7, 6, 5 and 8, 9 become 5, 6, 7,
    // 8, 9.
    std::vector<std::int64_t> own{m.voxel}, other;
    const std::int64_t own_mark = chain(m.own_parent, own);
    const std::int64_t other_mark = chain(m.other_parent, other);
    if (own_mark == 0 || other_mark == 0) return {};
    auto& start = m.state < 0 ? own : other;
    auto& goal = m.state < 0 ? other : own;
    voxel_path r;
    r.voxels.assign(start.rbegin(), start.rend());
    r.voxels.insert(r.voxels.end(), goal.begin(), goal.end());
    r.start_mark = m.state < 0 ? own_mark : other_mark;
    r.goal_mark = m.state < 0 ? other_mark : own_mark;
    return r;
  }

  std::uint64_t _expansions = 0;
  const CubeRef& _cube;
  const double _low, _high;
  const std::atomic<std::uint8_t>& _cancel;
  std::vector<std::array<double, 3>> _start_centres, _goal_centres;
  std::vector<AstarNode> _nodes;
  std::unordered_map<std::int64_t, std::size_t> _map;
  // Positions in _nodes, as a binary min-heap on f(). _nodes only grows, so these positions and
  // those in _map stay valid.
  std::vector<std::size_t> _heap;
};

}  // namespace

voxel_path astar(const CubeRef& cube, std::array<double, 2> range, const std::vector<seed>& start,
                 const std::vector<seed>& goal, const std::atomic<std::uint8_t>& cancel) {
  if (start.empty() || goal.empty()) return {};
  search s(cube, range, start, goal, cancel);
  voxel_path r = s.run();
  // Set on an empty result too, so the caller sees how far a cancelled or failed search got.
  r.expansions = s.expansions();
  return r;
}

}  // namespace tulk::fix::connect_PRIV
