// The private part of tulk::edge_model: the tables, the overlays, the
// locks and the staging primitives. Only the model's own sources (and its
// tests) include this.
//
// The primitives read with staged changes included and write only the
// overlays and the edge-id lists; the committed tables change in apply()
// alone. They are not thread-safe: the caller holds a loader or an
// updater. A failing primitive reports it by its result and leaves what it
// staged before the failure (callers drop the whole batch).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fix/graph/edge-model.hh"
#include "fix/graph/overlay-arena.hh"
#include "fix/graph/table-pool.hh"

namespace tulk {

class edge_model::PRIV {
 public:
  template <class T>
  struct staged {
    VAL_STATE state;
    T value;
  };
  // The overlays' entries live in _arena (overlay-arena.hh).
  using nodes_overlay = std::pmr::unordered_map<node_id, staged<position>>;
  using vertices_overlay = std::pmr::unordered_map<node_id, staged<vertex>>;
  using edges_overlay = std::pmr::unordered_map<std::uint32_t, staged<edge>>;
  using props_overlay = std::pmr::unordered_map<prop_id, staged<std::string>>;
  // Indices [first, end) of a committed edge now sit on the staged edge
  // `to` from index `at` on, counting down when reversed.
  struct moved_span {
    std::uint32_t first = 0, end = 0;
    std::uint32_t to = 0, at = 0;
    bool reversed = false;

    bool holds(std::uint32_t i) const noexcept { return i >= first && i < end; }
    std::uint32_t index_of(std::uint32_t i) const noexcept { return reversed ? at - (i - first) : at + (i - first); }
  };
  // A committed edge is taken apart once, into at most two spans.
  struct moved_spans {
    std::array<moved_span, 2> spans;
    std::uint8_t count = 0;
  };
  using moves_overlay = std::pmr::unordered_map<std::uint32_t, moved_spans>;

  static constexpr std::string_view ROOT_KEY = "root";
  static constexpr std::string_view RAISE_KEY = "raise";
  static constexpr std::string_view STATE_KEY = "state";
  // The attribute bits an edge end keeps of its vertex's point.
  static constexpr misc_attr END_MASK = 0x1ffff;

  static PRIV& of(edge_model& m) noexcept { return *m._p; }
  static const PRIV& of(const edge_model& m) noexcept { return *m._p; }

  // Committed tables; the pool outlives them.
  table_pool _table_pool;
  node_table _nodes{&_table_pool};
  vertex_table _vertices{&_table_pool};
  edge_table _edges{&_table_pool};
  node_props _props{&_table_pool};
  std::vector<std::string> _logs;
  bool _raised = false;
  std::atomic<std::uint64_t> _loaded_bytes{0};
  edge_id_set _filtered_edges;
  node_id_set _filtered_vertices;
  prop_id_set _filtered_props;
  // No id above this was ever committed as a node, a vertex or a prop's
  // node, so staging a newer one needs no committed look-up.
  node_id _committed_id_max = 0;
  bool maybe_committed(node_id n) const noexcept { return n <= _committed_id_max; }
  // The committed nodes a long load expects (reserve_nodes), so that its
  // step-wise commits grow the node table once; 0 once used.
  std::size_t _nodes_expected = 0;
  // The nodes carrying a "raise" prop, so that a partial bookkeeping finds
  // them without a pass over all props.
  node_id_set _raise_nodes;
  // The next bookkeeping covers the whole model and clears every record
  // first: set where the committed tables were changed outside apply().
  bool _aux_full = true;
  // The vertices and edges whose records the searches set since the last
  // such clearing (ids, some gone or listed twice). apply() commits staged
  // records cleared, so every committed record not listed here is clear
  // and a whole-model bookkeeping clears only these. A committed record
  // whose listed flag is set is listed here; a search lists only records
  // without it, so repeated searches of one region do not grow the lists.
  std::vector<node_id> _aux_vertices;
  std::vector<std::uint32_t> _aux_edges;

  // Staged changes; the arena outlives the overlays.
  overlay_arena _arena;
  nodes_overlay _nodes_d{&_arena};
  vertices_overlay _vertices_d{&_arena};
  edges_overlay _edges_d{&_arena};
  props_overlay _props_d{&_arena};
  // The interior nodes of committed edges that staged changes moved as a
  // block onto a staged edge (a copy, a split, a cut or a merge takes a
  // committed edge apart), kept as spans rather than one node entry each,
  // so that staging such a change costs what it changes and not the
  // edge's length. A node entry of _nodes_d wins over a span. Every
  // committed edge here is staged as deleted.
  moves_overlay _moved_d{&_arena};
  std::size_t _moved_nodes = 0;  // in all spans
  // Set by a commit that moved every vertex and edge overlay value out or
  // released it, so that none of those entries owns memory outside the
  // arena. (Nothing is staged after a commit within the same updater.)
  bool _overlays_spent = false;
  std::vector<std::string> _logs_d;
  bbox _filter_bbox{0, 0, 0, -1, 0, 0};
  std::int32_t _filter_stat = 0;  // 0 none, 1 rebuild, 2 incremental
  std::unordered_map<std::uint32_t, VAL_STATE> _filter_edges_d;
  std::unordered_map<node_id, VAL_STATE> _filter_vertices_d;
  std::unordered_map<prop_id, VAL_STATE> _filter_props_d;

  // Edge ids: the last of _free_edge_ids goes first; ids freed by staged
  // changes wait in _freed_edge_ids until the commit.
  std::uint32_t _edge_id_max = 0;
  std::vector<std::uint32_t> _free_edge_ids;
  std::vector<std::uint32_t> _freed_edge_ids;

  node_id _own_commit_nid = 0;

  // The change lists of the last apply.
  std::vector<std::uint32_t> _removed_edges;
  std::vector<node_id> _removed_roots;
  std::vector<std::pair<node_id, std::string>> _added_roots;
  std::vector<std::pair<node_id, std::string>> _changed_roots;
  // The roots whose bookkeeping the last apply redid; every root when
  // _searched_all is set.
  std::vector<node_id> _searched_roots;
  bool _searched_all = false;

  // Locks (order: gate, shared, staging).
  std::shared_mutex _lock;
  std::int32_t _pending_writers = 0;
  std::mutex _gate;
  std::condition_variable _gate_cv;
  std::mutex _staging;

  // --- locking (lock.cc)
  std::shared_lock<std::shared_mutex> acquire_read();
  std::unique_lock<std::shared_mutex> acquire_write();
  // After the exclusive and the staging lock: one pending writer less.
  void release_write();
  // The updater's end: change lists, overlays, own commit, filter state.
  void clear_staged();

  // --- lookups with staged changes included (primitives.cc)
  position get_position(node_id n) const;
  const edge* get_edge(std::uint32_t e) const;
  const vertex* get_vert(node_id n) const;

  // A committed position with the spans applied.
  position moved(position p) const;

  // --- handles into the overlay
  vertex* chg_vert(node_id n);
  edge* chg_edge(std::uint32_t e);

  // --- elementary changes
  bool add_node(node_id n, position p);
  bool chg_node(node_id n, position p);
  bool del_node(node_id n);
  bool add_vert(node_id n, vertex&& v);
  bool del_vert(node_id n);
  std::uint32_t add_edge(edge&& e);
  bool del_edge(std::uint32_t e);
  bool del_prop(prop_id&& id);
  void free_edge_id(std::uint32_t e);
  // Stages the move of the committed edge from's interior indices [first,
  // end) onto to (see _moved_d); from has no overlay entry yet.
  void move_span(std::uint32_t from, std::uint32_t first, std::uint32_t end, std::uint32_t to, std::uint32_t at,
                 bool reversed);
  // Whether e is a committed edge no staged change has touched.
  bool untouched_edge(std::uint32_t e) const { return !_edges_d.contains(e) && _edges.contains(e); }
  static void copy_nodes(edge& dst, const edge& src, std::size_t first, std::size_t end);
  // Replaces the one entry old of v's list by (neu, old's end), or removes
  // it when neu is 0; false unless exactly one entry matches.
  static bool rewire(vertex& v, edge_end old, std::uint32_t neu);

  // --- composite operations
  node_id gen_vert(link_id link, node_id n, const node_attr& p);
  node_id gen_vert_split(std::uint32_t e, std::uint32_t idx);
  // The path's inner nodes are numbered base + 1 onward.
  bool gen_edge(node_id vid0, node_id vid1, std::span<const node_attr> path, node_id base);
  bool gen_edge(node_id vid0, node_id vid1, std::vector<node_attr>&& path, node_id base);
  bool gen_edge(node_id vid0, node_id vid1, std::vector<node_attr>&& points, std::vector<node_id>&& nodes);
  bool gen_edge_maybe_loop(node_id vid0, node_id vid1, std::vector<node_attr>&& points,
                           std::vector<node_id>&& nodes);
  bool rm_subedge(std::uint32_t e, std::uint32_t idx0, std::uint32_t idx1);

  // --- props (prop-staging.cc): the add and change rows of the staging
  // table; deletes are del_prop.
  bool stage_prop_add(prop_id&& id, std::string&& value);
  bool stage_prop_chg(prop_id&& id, std::string&& value);
  // Whether the node carries the key, staged changes included.
  bool has_prop(node_id n, std::string_view key) const;

  // --- snapshot (init.cc)
  std::uint32_t init(std::streambuf& sb);

  // --- commit (apply.cc, merge.cc, bookkeeping.cc)
  bool apply();
  bool try_merge();
  // The bookkeeping of the whole model, or only of the components that hold
  // the touched nodes (collected by apply() before the commit: the staged
  // vertices, the ends of staged edges, the nodes of staged root, raise and
  // state props); the partial run gives the same records.
  void update_aux();
  void update_aux(const std::vector<node_id>& touched);
  // What a bookkeeping clears before its search (a root's finished flag
  // stays).
  static void clear_records(vertex& v) noexcept {
    v.root = v.parent_vert = 0;
    v.parent_edge = 0;
    v.in_loop = v.raised = false;
  }
  static void clear_records(edge& e) noexcept {
    e.root = e.parent_vert = 0;
    e.in_loop = e.raised = false;
  }
  // The committed vertex a node belongs to: itself, or the left end of its
  // edge; 0 when it is not committed.
  node_id vertex_of(node_id n) const;

  // --- filter (filter.cc)
  bool filter(const bbox& box);
  bool filter();
  void reset_filter();
  bool filter_edges(const std::array<node_attr, 2>& box);
  bool filter_vertices(const std::array<node_attr, 2>& box);
  bool filter_props(const std::array<node_attr, 2>& box);

  // --- highlights (highlight.cc)
  bool highlight_extend_and_finish(std::deque<node_id>& queue, node_id_set& visited, bool cross_loops);
  bool highlight_finish(const node_id_set& visited);
};

// Whether an overlay entry fits the committed table: an add what the table
// lacks, a change or delete what it holds; no other state fits.
inline bool entry_fits(VAL_STATE st, bool committed) noexcept {
  switch (st) {
    case VAL_STATE::add: return !committed;
    case VAL_STATE::chg:
    case VAL_STATE::del: return committed;
  }
  return false;
}

// "key=value" split at the first "=": (key, value); no "=": (text, "").
std::pair<std::string_view, std::string_view> split_prop(std::string_view text) noexcept;

}  // namespace tulk
