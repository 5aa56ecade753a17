// Loading of add_patch_: a forest of new or linked nodes, parents before
// children, becomes vertices where it branches, ends, links or roots, and
// edges along the chains between them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corelib/delta-norm.hh"
#include "fix/graph/load-priv.hh"

namespace tulk {

using namespace edge_model_load_PRIV;

namespace {

constexpr std::uint32_t LOG_INDEX = 0xFFFFFFFF;

// The working record of one patch node.
struct Info {
  node_id id;                // 0 once taken into an edge as an inner node
  std::uint32_t degree = 0;  // tree neighbours inside the patch
  std::uint32_t link = 0;    // 1-based index into the links, 0 for none
  bool root = false;         // carries a "root" prop
  bool done = false;         // made a vertex already
};

// One add_patch_ load; the steps in the order they run.
class patch_loader {
 public:
  patch_loader(PRIV& p, node_id first, delta<add_patch_>& d) : _p(p), _d(d), _first(first), _next(first) {}

  bool run() {
    if (_d.nodes.empty() || _d.nodes.front().second != 0) return false;
    _info.reserve(_d.nodes.size());
    for (std::uint32_t i = 1; i <= _d.nodes.size(); ++i)
      if (!read_node(i)) return false;
    if (_links != _d.links.size()) return false;
    if (!read_logs()) return false;
    for (auto i = static_cast<std::uint32_t>(_d.nodes.size()); i >= 1; --i)
      if (!build(i)) return false;
    return true;
  }

 private:
  std::uint32_t parent_of(std::uint32_t i) const { return _d.nodes[i - 1].second; }
  const node_attr& point_of(std::uint32_t i) const { return _d.nodes[i - 1].first; }
  Info& info(std::uint32_t i) { return _info[i - 1]; }
  // A new id given to an earlier node of this patch.
  bool own(node_id id) const { return id >= _first && id < _next; }
  link_id link_of(const Info& n) const { return n.link ? _d.links[n.link - 1].second : link_id{}; }

  // The walk over the nodes: degrees, links, ids and the node's props.
  bool read_node(std::uint32_t i) {
    Info n;
    if (const std::uint32_t p = parent_of(i); p != 0) {
      ++info(p).degree;
      n.degree = 1;
    }
    if (_links < _d.links.size()) {
      const auto& [at, l] = _d.links[_links];
      if (at < i) return false;
      if (at == i) {
        if (l.node == 0 || !normal_form(l)) return false;
        n.link = static_cast<std::uint32_t>(++_links);
      }
    }
    if (const link_id l = link_of(n); names_node(l)) {
      // A linked node must exist, or be one of the patch's own nodes that
      // the building below makes, or props would land on nothing.
      if (!own(l.node) && _p.get_position(l.node).null()) return false;
      n.id = l.node;
    } else {
      if (_next == 0 || _next > UINT32_MAX) return false;
      n.id = static_cast<std::uint32_t>(_next++);
    }
    if (!read_props(i, n)) return false;
    _info.push_back(n);
    return i == _d.nodes.size() || parent_of(i + 1) <= i;
  }

  bool read_props(std::uint32_t i, Info& n) {
    for (; _props < _d.props.size(); ++_props) {
      const auto& [at, text] = _d.props[_props];
      if (at < i) return false;
      if (at > i) break;
      if (_props > 0 && _d.props[_props - 1].first == i && compare_prop_keys(_d.props[_props - 1].second, text) >= 0)
        return false;
      if (!valid_prop_text(text)) return false;
      const auto [key, value] = split_prop(text);
      if (key == PRIV::ROOT_KEY) n.root = true;
      if (!_p.stage_prop_add(prop_id{n.id, std::string(key)}, std::string(value))) return false;
    }
    return true;
  }

  // What is left after the last node: log lines only.
  bool read_logs() {
    for (; _props < _d.props.size(); ++_props) {
      const auto& [at, text] = _d.props[_props];
      if (at != LOG_INDEX || !valid_prop_text(text)) return false;
      _p._logs_d.push_back(text);
    }
    return true;
  }

  // The vertex of node i, made once.
  node_id vertex_of(std::uint32_t i) {
    Info& n = info(i);
    if (n.done) return n.id;
    if (!_p.gen_vert(link_of(n), n.id, point_of(i))) return 0;
    n.done = true;
    return n.id;
  }

  bool build(std::uint32_t i) {
    Info& n = info(i);
    if (n.id == 0) return true;
    const std::uint32_t parent = parent_of(i);
    if (n.degree == 0) return build_isolated(i);
    if (parent == 0) return n.done;
    // The chain upward from i to the first node that must be a vertex.
    std::vector<node_id> ids{n.id};
    std::vector<node_attr> points{point_of(i)};
    std::uint32_t top = parent;
    for (;;) {
      Info& t = info(top);
      if (t.degree != 2 || t.link != 0 || t.root || parent_of(top) == 0) break;
      ids.push_back(t.id);
      points.push_back(point_of(top));
      t.id = 0;
      top = parent_of(top);
    }
    ids.push_back(info(top).id);
    points.push_back(point_of(top));
    std::reverse(ids.begin(), ids.end());
    std::reverse(points.begin(), points.end());
    const node_id vt = vertex_of(top);
    if (vt == 0) return false;
    const node_id vb = vertex_of(i);
    if (vb == 0) return false;
    // A loop back onto its top needs a turning node other than the top.
    if (vt == vb && ids.size() >= 3 && ids[ids.size() - 2] == vt) return false;
    return _p.gen_edge_maybe_loop(vt, vb, std::move(points), std::move(ids));
  }

  bool build_isolated(std::uint32_t i) {
    Info& n = info(i);
    if (n.link != 0) {
      if (link_of(n).node2 != 0) return false;
      return !n.root || make_vertex(_p, link_of(n).node) != 0;
    }
    return _p.add_node(n.id, edge_model::position::of_vertex(n.id)) && _p.add_vert(n.id, {point_of(i), {}});
  }

  PRIV& _p;
  delta<add_patch_>& _d;
  const std::uint64_t _first;  // the first new id
  std::uint64_t _next;         // the next new id
  std::size_t _links = 0, _props = 0;
  std::vector<Info> _info;
};

}  // namespace

template <>
bool edge_model::load<add_patch_>(node_id first, delta<add_patch_>&& d) {
  return patch_loader(PRIV::of(*this), first, d).run();
}

}  // namespace tulk
