/*
 * Grows one random tree breadth-first. grow() puts down a root node and queues four sprouts around
 * it; grow_branch() then walks each queued sprout in short steps, adding a node per step and
 * queueing forks for later, until the queue is empty. The random draws share one generator, so
 * adding, dropping or reordering a draw, or changing the queue order, gives a different tree for
 * the same seed.
 */
#include "demo/tube-tree.hh"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>
#include <random>

namespace tulk::demo {
namespace {

struct vec3 {
  double x = 0, y = 0, z = 0;
};

vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 operator*(vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }

vec3 normalized(vec3 v) {
  const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // A zero vector has no direction, so it gives the x axis instead of dividing by zero.
  return n > 0 ? v * (1 / n) : vec3{1, 0, 0};
}

// A branch still to grow: from the node `from` in direction `dir`.
struct sprout {
  std::int64_t from;
  vec3 pos, dir;
  double radius, length;
  int depth;
};

class tree_grower {
 public:
  tree_grower(volume_size size, std::uint64_t seed) : _size(size), _rng(seed) {}

  std::vector<swc_node> grow() {
    // Braces evaluate left to right, which fixes the order of the two draws. A width of 100 puts x
    // between 40 and 60.
    const vec3 soma{_size.x * (0.4 + 0.2 * unit()), _size.y * (0.4 + 0.2 * unit()), _size.z * 0.5};
    const std::int64_t root = add(soma, 4.0, -1, 1);
    const double reach = std::min(_size.x, _size.y) * 0.42;
    const int primaries = 4;
    const double turn = 2 * std::numbers::pi / primaries;
    const double start = unit() * turn;
    for (int k = 0; k < primaries; ++k) {
      const double a = start + k * turn + (unit() - 0.5) * 0.5;
      const vec3 dir = normalized({std::cos(a), std::sin(a), (unit() - 0.5) * 0.4});
      _todo.push_back({root, soma + dir * 4.0, dir, 2.4, reach * (0.7 + 0.3 * unit()), 0});
    }
    while (!_todo.empty()) {
      const sprout s = _todo.front();
      _todo.pop_front();
      grow_branch(s);
    }
    // Moves the nodes out, so a grower serves one call of grow().
    return std::move(_nodes);
  }

 private:
  static constexpr double kStep = 3.0;

  double unit() { return std::uniform_real_distribution<double>(0, 1)(_rng); }
  double wobble() { return std::normal_distribution<double>(0, 0.18)(_rng); }

  bool inside(const vec3& p) const {
    // The z margin shrinks with a thin stack: a depth of 10 gives mz = 2, so z may run from 2 to
    // 7.
    const double mxy = 6, mz = std::min(4.0, _size.z * 0.2);
    return p.x >= mxy && p.y >= mxy && p.z >= mz && p.x <= _size.x - 1 - mxy && p.y <= _size.y - 1 - mxy &&
           p.z <= _size.z - 1 - mz;
  }

  // The id is the node's index plus one. Only the stored copy is rounded to hundredths; the caller
  // goes on from the exact position.
  std::int64_t add(const vec3& p, double radius, std::int64_t parent, std::int32_t type) {
    swc_node n;
    n.id = static_cast<std::int64_t>(_nodes.size()) + 1;
    n.type = type;
    n.x = std::round(p.x * 100) / 100;
    n.y = std::round(p.y * 100) / 100;
    n.z = std::round(p.z * 100) / 100;
    n.radius = std::round(radius * 100) / 100;
    n.par_id = parent;
    _nodes.push_back(n);
    return n.id;
  }

  // The direction turned by angle a about the z axis.
  static vec3 turned(vec3 d, double a) {
    return normalized({d.x * std::cos(a) - d.y * std::sin(a), d.x * std::sin(a) + d.y * std::cos(a), d.z});
  }

  void grow_branch(sprout s) {
    if (!inside(s.pos)) return;
    std::int64_t parent = add(s.pos, s.radius, s.from, 3);
    int since_fork = 0;
    for (double grown = 0; grown < s.length; grown += kStep) {
      // Tubes stay rather flat: the stack is thin in z.
      s.dir = normalized({s.dir.x + wobble(), s.dir.y + wobble(), (s.dir.z + wobble() * 0.5) * 0.8});
      const vec3 next = s.pos + s.dir * kStep;
      if (!inside(next)) return;
      s.pos = next;
      // A radius of 2.4 reaches the floor of 1.2 after 46 steps.
      s.radius = std::max(1.2, s.radius * 0.985);
      parent = add(s.pos, s.radius, parent, 3);
      // Depths 0 and 1 may fork, at the earliest on the sixth step since the last fork. The draw
      // comes last, so steps that cannot fork use up no random number.
      if (s.depth < 2 && ++since_fork >= 6 && unit() < 0.07) {
        since_fork = 0;
        const double side = unit() < 0.5 ? -1 : 1;
        const vec3 dir = turned(s.dir, side * (0.6 + 0.4 * unit()));
        // With length 60 and grown 15 the fork gets (60 - 15) * 0.6 = 27.
        _todo.push_back({parent, s.pos + dir * kStep, dir, s.radius * 0.8, (s.length - grown) * 0.6, s.depth + 1});
      }
    }
  }

  volume_size _size;
  std::mt19937_64 _rng;
  std::vector<swc_node> _nodes;
  std::deque<sprout> _todo;
};

}  // namespace

std::vector<swc_node> grow_tube_tree(volume_size size, std::uint64_t seed) { return tree_grower(size, seed).grow(); }

}  // namespace tulk::demo
