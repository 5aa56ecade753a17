#include "show/loop-probe.hh"

#include <algorithm>
#include <unordered_map>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::show {

int LoopProbe::run() {
  seed_roots();
  return finish();
}

int LoopProbe::run(const std::vector<std::int64_t>& roots) {
  for (const std::int64_t id : roots) seed(id, _nodes.at(id));
  return finish();
}

int LoopProbe::finish() {
  print("handle loop begin");
  walk();
  print("handle loop finished");
  mark();
  TULK_INVARIANT(_loop_cnt % 2 == 0);  // each closing link is seen from both ends
  return static_cast<int>(_loop_cnt / 2);
}

void LoopProbe::seed_roots() {
  for (auto& [id, n] : _nodes)
    if (n.is_root) seed(id, n);
}

void LoopProbe::seed(std::int64_t id, NodeData& n) {
  TULK_INVARIANT(n.is_root && n.state != DiffState::Del);
  n.root_id = id;
  n.parent = -1;
  n.from_reading = false;
  _queue.push_back(&n);
}

void LoopProbe::walk() {
  while (!_queue.empty()) {
    NodeData& n = *_queue.front();
    _queue.pop_front();
    prefetch_ahead();
    const std::int64_t d = n.id;
    n.for_each_link([&](const LinkData& l) {
      if (l.state == DiffState::Del) return;
      const std::int64_t g = l.id;
      if (g == n.parent) return;
      NodeData* const noted = n.other(l);
      NodeData& m = noted ? *noted : _nodes.at(g);
      if (m.root_id != -1 && !m.from_reading) {
        report(d, g);
        return;
      }
      m.parent = d;
      m.root_id = n.root_id;
      m.from_reading = false;
      _queue.push_back(&m);
    });
  }
}

void LoopProbe::prefetch_ahead() const {
  // The table is far larger than the cache and each step reads the entries
  // of the neighbours: ask for those of a node a few steps ahead now.
  constexpr std::size_t ahead = 8;
  if (_queue.size() <= ahead) return;
  const NodeData& n = *_queue[ahead];
  n.for_each_link([&](const LinkData& l) {
    if (const NodeData* m = n.other(l)) __builtin_prefetch(&m->root_id);
  });
}

void LoopProbe::report(std::int64_t d, std::int64_t g) {
  ++_loop_cnt;
  TULK_INVARIANT(d != -1 && g != -1 && d != g);
  // d and its ancestors up to its root, with their places in that chain.
  std::vector<std::int64_t> path;
  std::unordered_map<std::int64_t, std::size_t> place;
  for (std::int64_t x = d; x != -1; x = _nodes.at(x).parent) {
    place.emplace(x, path.size());
    path.push_back(x);
  }
  const std::size_t chain_len = path.size();
  // Then g and its ancestors, up to the first one on d's chain.
  std::size_t meet = 0;
  bool met = false;
  path.push_back(g);
  for (std::int64_t x = _nodes.at(g).parent; x != -1; x = _nodes.at(x).parent) {
    path.push_back(x);
    if (const auto it = place.find(x); it != place.end()) {
      meet = it->second;
      met = true;
      break;
    }
  }
  // root of d ... d, g ... meeting node (or g's root).
  std::reverse(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(chain_len));
  const std::size_t s = met ? chain_len - 1 - meet : 0;
  for (std::size_t i = s; i + 1 < path.size(); ++i) _loop_links.emplace_back(path[i + 1], path[i]);
}

void LoopProbe::mark() {
  for (const auto& [x, y] : _loop_links) {
    LinkData* xy = _nodes.at(x).find_link(y);
    TULK_INVARIANT(xy != nullptr);
    if (xy->in_loop) continue;
    xy->in_loop = true;
    LinkData* yx = _nodes.at(y).find_link(x);
    TULK_INVARIANT(yx != nullptr);
    yx->in_loop = true;
  }
}

}  // namespace tulk::show
