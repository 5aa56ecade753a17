// The spatial filter: pending changes of the shown sets for the objects
// inside a box, as a full rebuild or for what is staged now. apply()
// carries them out.
#include <algorithm>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;
using box2 = std::array<node_attr, 2>;

// Both bounds count as inside, so a point exactly on a face passes. The test compares ipos, which
// is why the box is first turned into two node_attr corners.
bool inside(const box2& b, const node_attr& p) {
  for (std::size_t i = 0; i < 3; ++i)
    if (p.ipos[i] < b[0].ipos[i] || p.ipos[i] > b[1].ipos[i]) return false;
  return true;
}

// One point in the box is enough. A stretch that crosses the box without a point inside it does
// not count, nor does an edge with no points.
bool inside(const box2& b, const edge_model::edge& e) {
  return std::any_of(e.points.begin(), e.points.end(), [&](const node_attr& p) { return inside(b, p); });
}

bool inside(const box2& b, const edge_model::vertex& v) { return inside(b, v.attr); }

// Equal bounds are not empty: x from 5 to 5 can still hold points, while x from 6 to 5 cannot.
bool empty_box(const edge_model::bbox& box) { return box[0] > box[3] || box[1] > box[4] || box[2] > box[5]; }

box2 fixed_box(const edge_model::bbox& box) {
  return {node_attr(box[0], box[1], box[2]), node_attr(box[3], box[4], box[5])};
}

// One pass over a table T, its overlay and its shown set, in the mode of
// _filter_stat; is_in tells whether an object (by id and value) is inside.
template <class Table, class Overlay, class Set, class Changes, class IsIn>
bool filter_pass(std::int32_t mode, const Table& table, const Overlay& overlay, const Set& shown, Changes& changes,
                 IsIn&& is_in) {
  if (mode == 1) {
    print(1, "filter_objects");
    // Ids with a staged entry are left to the overlay loop; taken here, an object staged for
    // deletion would be added from its committed value.
    for (const auto& [id, obj] : table)
      if (!overlay.contains(id) && is_in(id, obj)) changes.try_emplace(id, VAL_STATE::add);
    print(1, "filter_objects mid");
    for (const auto& [id, entry] : overlay) {
      // A staged state that does not fit the table ends the pass with false. Changes recorded
      // before that stay in the map until reset_filter clears it.
      if (!entry_fits(entry.state, table.contains(id))) return false;
      if (entry.state != VAL_STATE::del && is_in(id, entry.value)) changes.try_emplace(id, VAL_STATE::add);
    }
    print(1, "filter_objects end");
    return true;
  }
  TULK_INVARIANT(mode == 2);
  print(1, "filter_objects_delta");
  for (const auto& [id, entry] : overlay) {
    if (!entry_fits(entry.state, table.contains(id))) return false;
    const bool was_shown = shown.contains(id);
    if (entry.state == VAL_STATE::add) {
      if (is_in(id, entry.value)) changes.try_emplace(id, VAL_STATE::add);
    } else if (entry.state == VAL_STATE::del) {
      // The shown set alone decides here: a deleted object that was not shown needs no removal,
      // wherever it lay.
      if (was_shown) changes.try_emplace(id, VAL_STATE::del);
    } else if (is_in(id, entry.value) != was_shown) {
      // Shown before and outside now gives del; hidden before and inside now gives add. An object
      // shown before and still inside gets no entry.
      changes.try_emplace(id, was_shown ? VAL_STATE::del : VAL_STATE::add);
    }
  }
  print(1, "filter_objects_delta end");
  return true;
}

}  // namespace

bool edge_model::PRIV::filter_edges(const box2& box) {
  return filter_pass(_filter_stat, _edges, _edges_d, _filtered_edges, _filter_edges_d,
                     [&](std::uint32_t, const edge& e) { return inside(box, e); });
}

bool edge_model::PRIV::filter_vertices(const box2& box) {
  return filter_pass(_filter_stat, _vertices, _vertices_d, _filtered_vertices, _filter_vertices_d,
                     [&](node_id, const vertex& v) { return inside(box, v); });
}

bool edge_model::PRIV::filter_props(const box2& box) {
  print(1, "filter_props");
  // A prop whose node is gone (its node deleted, the prop kept) is nowhere.
  auto is_in = [&](const prop_id& id, const auto&) {
    // A prop has no place of its own, so its node is looked up: a point within an edge or a
    // vertex.
    const position pos = get_position(id.node);
    if (pos.edge) {
      const edge* e = get_edge(pos.edge);
      if (e && pos.index() < e->points.size()) return inside(box, e->points[pos.index()]);
    } else if (const vertex* v = pos.vertex ? get_vert(pos.vertex) : nullptr) {
      return inside(box, *v);
    }
    print(1, "filter: prop on no node: ", id.node, ':', id.key);
    return false;
  };
  return filter_pass(_filter_stat, _props, _props_d, _filtered_props, _filter_props_d, is_in);
}

bool edge_model::PRIV::filter(const bbox& box) {
  print(1, "begin filter (.)");
  // Stored before the empty test, because filter() without a box works from this value.
  _filter_bbox = box;
  reset_filter();
  if (empty_box(box)) return true;
  const box2 b = fixed_box(box);
  return filter_edges(b) && filter_vertices(b) && filter_props(b);
}

bool edge_model::PRIV::filter() {
  print(1, "begin filter ()");
  reset_filter();
  // This must follow reset_filter, which sets mode 1; the other way round the passes would rebuild
  // instead of taking the staged changes.
  _filter_stat = 2;
  if (empty_box(_filter_bbox)) return true;
  const box2 b = fixed_box(_filter_bbox);
  print(1, "do filter");
  return filter_edges(b) && filter_vertices(b) && filter_props(b);
}

void edge_model::PRIV::reset_filter() {
  _filter_edges_d.clear();
  _filter_vertices_d.clear();
  _filter_props_d.clear();
  _filter_stat = 1;
}

}  // namespace tulk
