// The counting walk of Delete: each selected node counts its links plus
// itself; every link written into a run takes one off each end, and a
// vertex whose count falls to its last unit on its final run is written
// twice there, which removes it.
#include "fix/delete-list.hh"

#include <algorithm>
#include <unordered_map>

#include "corelib/delta-norm.hh"

namespace tulk::fix {

namespace {

class selection_walk {
 public:
  explicit selection_walk(const edge_model::view& v) : _v(v) {}

  delete_list run(const std::vector<std::pair<node_id, node_attr>>& selection) {
    _counts.reserve(selection.size());
    _out.removed.reserve(selection.size());
    _out.nodes.reserve(selection.size() * 4);
    for (const auto& [n, attr] : selection) count(n);
    for (const auto& [n, attr] : selection) walk_from(n);
    if (!_out.nodes.empty() && _out.nodes.back() == 0) _out.nodes.pop_back();
    return std::move(_out);
  }

 private:
  using edge = edge_model::edge;

  // A selected node: its links (plus itself) still to be written, and
  // where it sits (its edge, or its vertex).
  struct entry {
    int count = 0;
    std::size_t index = 0;
    const edge* on = nullptr;
    const edge_model::vertex* vertex = nullptr;
  };

  void count(node_id n) {
    if (_counts.contains(n)) return;
    const auto it = _v._nodes.find(n);
    if (it == _v._nodes.end()) return;
    const auto p = it->second;
    entry x;
    if (p.edge != 0) {
      const auto e = _v._edges.find(p.edge);
      if (e == _v._edges.end() || p.index() == 0 || p.index() + 1 >= e->second.nodes.size()) return;
      x = {3, p.index(), &e->second, nullptr};
    } else {
      const auto vx = _v._vertices.find(p.vertex);
      if (vx == _v._vertices.end()) return;
      x = {1 + static_cast<int>(vx->second.edges.size()), 0, nullptr, &vx->second};
    }
    _counts.emplace(n, x);
    _out.removed.push_back(n);
  }

  // The count of a selected node, or null for any other.
  int* count_of(node_id n) {
    const auto it = _counts.find(n);
    return it == _counts.end() ? nullptr : &it->second.count;
  }

  void walk_from(node_id b) {
    const auto c = _counts.find(b);
    if (c == _counts.end() || c->second.count == 0) return;
    entry& x = c->second;
    if (x.on) {
      x.count -= 3;
      walk(*x.on, x.index);
      return;
    }
    const auto& ends = x.vertex->edges;
    x.count -= 1;
    if (ends.empty()) {
      _out.nodes.push_back(b);
      _out.nodes.push_back(0);
      return;
    }
    for (std::size_t k = 0; k < ends.size(); ++k) {
      if (k > 0) x.count -= 1;
      const edge& f = _v._edges.at(ends[k].first);
      if (!walk(f, ends[k].second ? f.nodes.size() - 1 : 0)) x.count += 1;
    }
  }

  // The run through index k of f as far as selected nodes reach.
  bool walk(const edge& f, std::size_t k) {
    const std::size_t n = f.nodes.size();
    std::size_t a = k;
    while (a > 0) {
      const std::size_t m = a - 1;
      int* c = count_of(f.nodes[m]);
      if (!c) {
        a = m;
        break;
      }
      if (*c == 0) break;
      *c -= m == 0 ? 1 : 3;
      a = m;
    }
    std::size_t g = k + 1;
    while (g < n) {
      int* c = count_of(f.nodes[g]);
      if (!c) {
        ++g;
        break;
      }
      if (*c == 0) break;
      *c -= g == n - 1 ? 1 : 3;
      ++g;
    }
    if (g - a < 2) return false;
    if (a == 0)
      if (int* c = count_of(f.left); c && *c == 1) {
        *c = 0;
        _out.nodes.push_back(f.left);
      }
    _out.nodes.insert(_out.nodes.end(), f.nodes.begin() + static_cast<std::ptrdiff_t>(a),
                      f.nodes.begin() + static_cast<std::ptrdiff_t>(g));
    if (g == n)
      if (int* c = count_of(f.right); c && *c == 1) {
        *c = 0;
        _out.nodes.push_back(f.right);
        return true;
      }
    _out.nodes.push_back(0);
    return true;
  }

  const edge_model::view& _v;
  std::unordered_map<node_id, entry> _counts;
  delete_list _out;
};

// A vertex position with at most one edge.
bool terminal(const edge_model::view& v, const Position& p) {
  const auto gp = p.graph_pos();
  if (!p.flags || gp.edge != 0 || gp.vertex == 0) return false;
  const auto vx = v._vertices.find(gp.vertex);
  return vx != v._vertices.end() && vx->second.edges.size() <= 1;
}

}  // namespace

delete_list delete_list_of_selection(const edge_model::view& v,
                                     const std::vector<std::pair<node_id, node_attr>>& selection) {
  return selection_walk(v).run(selection);
}

delete_list delete_list_of_stretch(const edge_model::view& v, const sub_edge& se, const Position& cur,
                                   const Position& tgt) {
  const std::uint32_t e = se.edge, i = se.cur_index, j = se.tgt_index;
  delete_list out;
  const auto it = v._edges.find(e);
  if (i == j || it == v._edges.end()) return out;
  const auto& nodes = it->second.nodes;
  if (i >= nodes.size() || j >= nodes.size()) return out;
  const bool cur_goes = terminal(v, cur), tgt_goes = terminal(v, tgt);
  if (cur_goes) out.nodes.push_back(nodes[i]);
  for (std::uint32_t k = i;; k = i < j ? k + 1 : k - 1) {
    out.nodes.push_back(nodes[k]);
    if (k == j) break;
  }
  if (tgt_goes) out.nodes.push_back(nodes[j]);
  out.removed.assign(out.nodes.begin() + 1, out.nodes.end() - 1);
  return out;
}

std::vector<std::pair<node_id, std::string>> delete_props(const edge_model::view& v,
                                                          const std::vector<node_id>& removed) {
  std::vector<std::pair<node_id, std::string>> props;
  for (const node_id n : removed)
    for (auto [it, end] = v._props.keys(n); it != end; ++it) props.emplace_back(n, it->second);
  std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return compare_prop_keys(a.second, b.second) < 0;
  });
  // A node listed twice in a stretch run is removed once.
  props.erase(std::unique(props.begin(), props.end()), props.end());
  return props;
}

}  // namespace tulk::fix
