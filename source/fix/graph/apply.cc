// The commit step: merge, then every overlay entry and shown-set change is
// checked against the committed tables before any of them is carried out,
// so a staging that does not fit commits nothing. Last the bookkeeping.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;

// The committed values the overlay's changes replace, one per overlay
// entry in the overlay's order (none for the others), found while checking
// the fit so that the commit need not look them up again. Pointers to the
// values stay valid when the table grows.
template <class Value>
using found_values = std::vector<Value*>;

// Every entry of the overlay fits its committed table (edges are never
// changed in place).
template <class Overlay, class Table>
bool fits(const Overlay& overlay, const Table& table, bool can_change = true) {
  for (const auto& [id, entry] : overlay)
    if ((entry.state == VAL_STATE::chg && !can_change) || !entry_fits(entry.state, table.contains(id))) return false;
  return true;
}

node_id node_of(node_id n) noexcept { return n; }
node_id node_of(const prop_id& id) noexcept { return id.node; }

// An add of an id newer than every committed one fits without a look-up.
template <class Overlay, class Table, class Value>
bool fits(const PRIV& p, const Overlay& overlay, Table& table, found_values<Value>& found) {
  found.reserve(overlay.size());
  for (const auto& [id, entry] : overlay) {
    if (entry.state == VAL_STATE::add && !p.maybe_committed(node_of(id))) {
      found.push_back(nullptr);
      continue;
    }
    const auto c = table.find(id);
    if (!entry_fits(entry.state, c != table.end())) return false;
    found.push_back(entry.state == VAL_STATE::chg ? &c->second : nullptr);
  }
  return true;
}

bool nodes_fit(PRIV& p, found_values<edge_model::position>& found) {
  found.reserve(p._nodes_d.size());
  for (const auto& [id, entry] : p._nodes_d) {
    if (entry.state == VAL_STATE::add && !p.maybe_committed(id)) {
      found.push_back(nullptr);
      continue;
    }
    const auto c = p._nodes.find(id);
    const bool there = c != p._nodes.end();
    found.push_back(entry.state == VAL_STATE::chg && there ? &c->second : nullptr);
    switch (entry.state) {
      case VAL_STATE::chg:
        if (!there) return print("apply err 2"), false;
        break;
      case VAL_STATE::del:
        if (!there) return print("apply err 1"), false;
        break;
      case VAL_STATE::add:
        if (there) {
          const auto& cp = c->second;
          print("node: ", static_cast<std::uint32_t>(id), ' ', cp.edge, ',', cp.vertex, ',', entry.value.edge, ',',
                entry.value.vertex);
          print("apply err 0");
          return false;
        }
        break;
      default: return false;
    }
  }
  return true;
}

// A shown-set change adds a key the set lacks or removes one it holds; a
// rebuild starts from the empty set.
template <class Changes, class Set>
bool shown_fit(const Changes& changes, const Set& set, bool rebuild) {
  for (const auto& [id, st] : changes) {
    const bool there = !rebuild && set.contains(id);
    if (st == VAL_STATE::add ? there : st != VAL_STATE::del || !there) return false;
  }
  return true;
}

template <class Changes, class Set, class OnRemove>
void carry_out(const Changes& changes, Set& set, OnRemove&& on_remove) {
  for (const auto& [id, st] : changes) {
    if (st == VAL_STATE::add) {
      set.insert(id);
    } else {
      on_remove(id);
      set.erase(id);
    }
  }
}

// The nodes whose components the staged changes touch; read before the
// commit moves the staged records and removes the committed edges. None
// for a batch so large that the whole model is redone anyway.
std::vector<node_id> touched_nodes(const PRIV& p, bool& whole_model) {
  std::vector<node_id> out;
  const std::size_t most = p._vertices_d.size() + 2 * p._edges_d.size() + p._props_d.size();
  whole_model = most > (p._vertices.size() + p._vertices_d.size()) / 4 + 64;
  if (whole_model) return out;
  out.reserve(p._vertices_d.size() + 2 * p._edges_d.size());
  for (const auto& [n, entry] : p._vertices_d) out.push_back(n);
  for (const auto& [id, entry] : p._edges_d) {
    const edge_model::edge* e = &entry.value;
    if (entry.state == VAL_STATE::del) {
      const auto c = p._edges.find(id);
      if (c == p._edges.end()) continue;
      e = &c->second;
    }
    out.push_back(e->left);
    out.push_back(e->right);
  }
  for (const auto& [id, entry] : p._props_d)
    if (id.key == PRIV::ROOT_KEY || id.key == PRIV::RAISE_KEY || id.key == PRIV::STATE_KEY) out.push_back(id.node);
  return out;
}

// Grows the table once for a large batch; never rehashes for a small one
// (a reserve below the current size may shrink the table). It grows at
// least to twice its size, or to what the load expects (taken then): room
// for just this batch would rehash the whole table again at each of a long
// load's step-wise applications.
template <class Table>
void make_room(Table& t, std::size_t more, std::size_t* expected = nullptr) {
  const std::size_t need = t.size() + more;
  if (static_cast<double>(need) <= static_cast<double>(t.bucket_count()) * t.max_load_factor()) return;
  t.reserve(std::max({need, 2 * t.size(), expected ? std::exchange(*expected, 0) : 0}));
}

}  // namespace

bool edge_model::PRIV::apply() {
  print("apply chk0");
  if (!try_merge()) return false;
  print("mergered");

  found_values<position> node_at;
  found_values<vertex> vertex_at;
  found_values<std::string> prop_at;
  if (!nodes_fit(*this, node_at) || !fits(*this, _vertices_d, _vertices, vertex_at) ||
      !fits(_edges_d, _edges, false) || !fits(*this, _props_d, _props, prop_at))
    return false;
  const bool rebuild = _filter_stat == 1;
  if (_filter_stat != 0 && (!shown_fit(_filter_vertices_d, _filtered_vertices, rebuild) ||
                            !shown_fit(_filter_edges_d, _filtered_edges, rebuild) ||
                            !shown_fit(_filter_props_d, _filtered_props, rebuild)))
    return false;

  // From here on nothing can fail.
  bool whole_model = false;
  const std::vector<node_id> touched = touched_nodes(*this, whole_model);
  make_room(_nodes, _nodes_d.size() + _moved_nodes, &_nodes_expected);
  make_room(_vertices, _vertices_d.size());
  make_room(_edges, _edges_d.size());
  // The spans first: a node's own entry wins over its span.
  for (const auto& [from, moves] : _moved_d) {
    const auto e = _edges.find(from);
    TULK_INVARIANT(e != _edges.end());
    const std::vector<node_id>& ids = e->second.nodes;
    for (std::size_t k = 0; k < moves.count; ++k) {
      const moved_span& s = moves.spans[k];
      for (std::uint32_t i = s.first; i < s.end; ++i) {
        const auto n = _nodes.find(ids[i]);
        TULK_INVARIANT(n != _nodes.end());
        n->second = position::on_edge(s.to, s.index_of(i));
      }
    }
  }
  node_id newest = _committed_id_max;
  auto node_it = node_at.begin();
  for (auto& [id, entry] : _nodes_d) {
    position* const at = *node_it++;
    if (entry.state == VAL_STATE::del) {
      _nodes.erase(id);
    } else if (at) {
      *at = entry.value;
    } else {
      _nodes.emplace(id, entry.value);
      newest = std::max(newest, id);
    }
  }
  print("apply chk1");
  auto vertex_it = vertex_at.begin();
  for (auto& [id, entry] : _vertices_d) {
    vertex* const at = *vertex_it++;
    if (entry.state == VAL_STATE::del) {
      _vertices.erase(id);
      // A change turned delete keeps the copied record.
      std::vector<edge_end>().swap(entry.value.edges);  // frees; "= {}" keeps the room
    } else {
      clear_records(entry.value);
      // Only the committed record's flag says whether its id is listed.
      entry.value.listed = at && at->listed;
      if (at) {
        *at = std::move(entry.value);
      } else {
        _vertices.emplace(id, std::move(entry.value));
        newest = std::max(newest, id);
      }
    }
  }
  print("apply chk2");
  for (auto& [id, entry] : _edges_d) {
    if (entry.state == VAL_STATE::del) {
      _removed_edges.push_back(id);
      _edges.erase(id);
    } else {
      clear_records(entry.value);
      entry.value.listed = false;
      _edges.emplace(id, std::move(entry.value));
    }
  }
  print("apply chk3");
  const std::size_t prop_buckets = _props.bucket_count();
  auto prop_it = prop_at.begin();
  for (auto& [id, entry] : _props_d) {
    const bool root = id.key == ROOT_KEY;
    std::string* const at = *prop_it++;
    switch (entry.state) {
      case VAL_STATE::chg:
        if (root) _changed_roots.emplace_back(id.node, entry.value);
        *at = std::move(entry.value);
        break;
      case VAL_STATE::del:
        if (root) _removed_roots.push_back(id.node);
        if (id.key == RAISE_KEY) _raise_nodes.erase(id.node);
        _props.erase(_props.find(id));
        break;
      case VAL_STATE::add:
        if (root) _added_roots.emplace_back(id.node, entry.value);
        if (id.key == RAISE_KEY) _raise_nodes.insert(id.node);
        _props.try_emplace(id, std::move(entry.value));
        newest = std::max(newest, id.node);
        break;
    }
  }
  _committed_id_max = newest;
  for (auto& log : _logs_d) _logs.push_back(std::move(log));
  _logs_d.clear();
  print("apply chk4");
  while (!_freed_edge_ids.empty()) {
    _free_edge_ids.push_back(_freed_edge_ids.back());
    _freed_edge_ids.pop_back();
  }
  if (_filter_stat != 0) {
    print(1, "apply chk5 upd filter");
    if (rebuild) {
      _filtered_edges.clear();
      _filtered_vertices.clear();
      _filtered_props.clear();
    }
    carry_out(_filter_vertices_d, _filtered_vertices, [](node_id) {});
    carry_out(_filter_edges_d, _filtered_edges, [](std::uint32_t e) { print(1, "del edge filter: ", e); });
    carry_out(_filter_props_d, _filtered_props, [](const prop_id&) {});
  }
  // Every vertex and edge value is moved out or released: those overlays
  // can go unvisited.
  _overlays_spent = true;
  // A rehash reorders the props, and with them the search's seeds.
  if (whole_model || _props.bucket_count() != prop_buckets)
    update_aux();
  else
    update_aux(touched);
  return true;
}

}  // namespace tulk
