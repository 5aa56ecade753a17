// The model object, its access objects, locking and the committed lookups.
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "corelib/invariant.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

std::pair<node_props::iterator, bool> node_props::try_emplace(prop_id id, std::string value) {
  auto r = _map.try_emplace(std::move(id), std::move(value));
  if (r.second) _index.emplace(r.first->first.node, r.first->first.key);
  return r;
}

node_props::iterator node_props::erase(const_iterator it) {
  const node_id n = it->first.node;
  for (auto [i, e] = _index.equal_range(n); i != e;) {
    if (i->second == it->first.key)
      i = _index.erase(i);
    else
      ++i;
  }
  return _map.erase(it);
}

edge_model::edge_model() : _p(std::make_unique<PRIV>()) {}
edge_model::~edge_model() = default;

edge_model::reader edge_model::lock_read() { return reader(*this); }

std::atomic<std::uint64_t>& edge_model::loaded_bytes() noexcept { return _p->_loaded_bytes; }

anchor_id edge_model::to_anchor(position p) const {
  if (p.edge == 0) return {{p.vertex, 0}, 0};
  const edge& e = _p->_edges.at(p.edge);
  const std::uint32_t i = p.index(), f = p.fraction();
  if (f == 0) return {{e.nodes.at(i), 0}, 0};
  return {{e.nodes.at(i), e.nodes.at(i + 1)}, static_cast<std::uint8_t>(f)};
}

node_attr edge_model::get_attr(position p) const {
  if (p.edge != 0) return _p->_edges.at(p.edge).points.at(p.index());
  TULK_INVARIANT(p.vertex != 0);
  return _p->_vertices.at(p.vertex).attr;
}

std::shared_lock<std::shared_mutex> edge_model::PRIV::acquire_read() {
  {
    // The gate is left before the shared lock is taken: a nested read
    // takes the gate under the shared lock, and the two orders together
    // would make a cycle.
    std::unique_lock gate(_gate);
    _gate_cv.wait(gate, [this] { return _pending_writers == 0; });
  }
  return std::shared_lock(_lock);
}

std::unique_lock<std::shared_mutex> edge_model::PRIV::acquire_write() {
  {
    std::lock_guard gate(_gate);
    ++_pending_writers;
  }
  return std::unique_lock(_lock);
}

void edge_model::PRIV::release_write() {
  std::lock_guard gate(_gate);
  if (--_pending_writers == 0) _gate_cv.notify_all();
}

namespace {

// Replaces the overlay by an empty one over the same arena; without visit
// the old table's entries are not destroyed (their memory is the arena's).
template <class Overlay>
void renew_overlay(Overlay& overlay, overlay_arena* arena, bool visit) {
  if (visit)
    overlay = Overlay(arena);
  else
    std::construct_at(&overlay, arena);  // ends the old table's lifetime
}

}  // namespace

void edge_model::PRIV::clear_staged() {
  static_assert(std::is_trivially_destructible_v<nodes_overlay::mapped_type>);
  static_assert(std::is_trivially_destructible_v<moves_overlay::mapped_type>);
  // Ids freed by a staging that was dropped may still name committed edges;
  // handed out later they would make a valid batch fail.
  std::erase_if(_freed_edge_ids, [this](std::uint32_t id) { return _edges.contains(id); });
  _removed_edges.clear();
  _removed_roots.clear();
  _added_roots.clear();
  _changed_roots.clear();
  _searched_roots.clear();
  _searched_all = false;
  // Fresh overlays, so that no bucket array is left in the arena. Entries
  // that own nothing beyond the arena go with it unvisited: positions and
  // spans always, vertices and edges once a commit has moved out or
  // released every value (a visit costs a cache miss per entry). Prop keys
  // may own heap text: those entries are always destroyed.
  renew_overlay(_nodes_d, &_arena, false);
  renew_overlay(_moved_d, &_arena, false);
  renew_overlay(_vertices_d, &_arena, !_overlays_spent);
  renew_overlay(_edges_d, &_arena, !_overlays_spent);
  renew_overlay(_props_d, &_arena, true);
  _overlays_spent = false;
  _moved_nodes = 0;
  _arena.reset();
  _logs_d.clear();
  _own_commit_nid = 0;
  _filter_stat = 0;
  _filter_edges_d.clear();
  _filter_vertices_d.clear();
  _filter_props_d.clear();
}

edge_model::view::view(edge_model& m)
    : _model(m),
      _nodes(m._p->_nodes),
      _vertices(m._p->_vertices),
      _edges(m._p->_edges),
      _props(m._p->_props),
      _logs(m._p->_logs),
      _filtered_edges(m._p->_filtered_edges),
      _filtered_vertices(m._p->_filtered_vertices),
      _filtered_props(m._p->_filtered_props),
      _raised(m._p->_raised) {}

edge_model::reader::reader(edge_model& m) : view(m), _lock(m._p->acquire_read()) {}

edge_model::loader::loader(edge_model& m) : view(m), _lock(m._p->acquire_read()), _staging(m._p->_staging) {}

std::uint32_t edge_model::loader::init(std::streambuf& sb) { return PRIV::of(_model).init(sb); }
bool edge_model::loader::merge() { return PRIV::of(_model).try_merge(); }
bool edge_model::loader::filter(const bbox& box) { return PRIV::of(_model).filter(box); }
bool edge_model::loader::filter() { return PRIV::of(_model).filter(); }
void edge_model::loader::set_own_commit(node_id n) { PRIV::of(_model)._own_commit_nid = n; }

void edge_model::loader::reserve_nodes(std::size_t n) {
  PRIV& p = PRIV::of(_model);
  auto& overlay = p._nodes_d;
  if (static_cast<double>(n) > static_cast<double>(overlay.bucket_count()) * overlay.max_load_factor())
    overlay.reserve(n);
  p._nodes_expected = p._nodes.size() + n;
}


edge_model::updater::updater(edge_model& m)
    : view(m),
      _removed_edges(m._p->_removed_edges),
      _removed_roots(m._p->_removed_roots),
      _added_roots(m._p->_added_roots),
      _changed_roots(m._p->_changed_roots),
      _searched_roots(m._p->_searched_roots),
      _searched_all(m._p->_searched_all),
      _lock(m._p->acquire_write()),
      _staging(m._p->_staging) {}

edge_model::updater::~updater() {
  PRIV& p = PRIV::of(_model);
  p.clear_staged();
  // The locks go before the gate is taken: no lock is ever taken under the
  // gate. Readers still wait for the count.
  _lock.unlock();
  _staging.unlock();
  p.release_write();
}

bool edge_model::updater::apply() { return PRIV::of(_model).apply(); }
bool edge_model::updater::has_staged() const {
  const PRIV& p = PRIV::of(_model);
  return !p._nodes_d.empty() || !p._vertices_d.empty() || !p._edges_d.empty() || !p._props_d.empty() ||
         !p._logs_d.empty() || p._filter_stat != 0;
}
void edge_model::updater::reset_filter() { PRIV::of(_model).reset_filter(); }
node_id edge_model::updater::own_commit() const { return PRIV::of(_model)._own_commit_nid; }

}  // namespace tulk
