// tulk::edge_model: the clients' editable graph of one repository's
// reconstruction (editor, proofreader, tracing client, exporter).
//
// The graph is kept as vertices (nodes where structures branch, end, are
// rooted or stand alone) and edges (the node chains between two vertices,
// node ids and points in two arrays); `_nodes` maps every node to its place.
// Changes go in two steps: a loader stages a snapshot, a delta or an edit
// into overlays beside the committed tables, then an updater commits all
// that is staged with apply(), merging away vertices that no longer branch
// and recomputing each neuron's bookkeeping (root, search tree, loops,
// raised, finished). Ending an updater drops whatever is still staged.
//
// Threads and locks. Readers (views, searches, drawing) hold the shared
// lock and see only committed tables. A loader holds the shared lock, then
// the staging lock, so loaders stage one at a time while readers go on. An
// updater announces itself as a pending writer, then takes the lock
// exclusively and the staging lock. Pending writers have priority: a reader
// or loader that arrives while one is pending waits until the last pending
// writer has ended. Hence a thread holding a reader must not open an
// updater, and a nested lock_read() is allowed only on the thread that opens
// every updater (the editor's GUI thread): anywhere else a writer announced
// in between would deadlock it.
//
//   {
//     tulk::edge_model::loader ld(model);       // worker thread
//     if (!ld.init(*sb)) ...                    // staged, not yet visible
//   }
//   {
//     tulk::edge_model::updater up(model);      // GUI thread
//     if (!up.apply()) ...                      // nothing committed
//     use up._removed_edges, up._added_roots ...
//   }                                           // overlays cleared here
//
// Errors: staging and apply report inconsistent input by returning false
// (or 0) and never commit half a batch; decoding failures throw
// std::runtime_error with a short text. Broken internal states stop the
// program (TULK_INVARIANT).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/mem-file.hh"
#include "corelib/model.hh"

namespace tulk {

// A place that survives renumbered edges: a node (node2 0, frac 0) or the
// point frac/128 of the way from node to node2 along their edge.
struct anchor_id {
  link_id link;
  std::uint8_t frac = 0;
  friend constexpr bool operator==(const anchor_id&, const anchor_id&) noexcept = default;
};

// The state of an overlay entry, and of a shown-set change (add, del).
enum class VAL_STATE : std::uint32_t { add = 0, del = 1, chg = 2 };

// Properties keyed by (node, key), with a per-node index of keys.
class node_props {
 public:
  using map_type = std::pmr::unordered_map<prop_id, std::string>;
  using iterator = map_type::iterator;
  using const_iterator = map_type::const_iterator;
  using key_index = std::pmr::unordered_multimap<node_id, std::string>;

  // The entries come from mem (the model's table pool, which keeps them
  // close together for the bookkeeping's pass over all props), which must
  // outlive the props.
  explicit node_props(std::pmr::memory_resource* mem = std::pmr::get_default_resource()) : _map(mem), _index(mem) {}

  // Inserts when absent (inserted true); otherwise leaves the entry alone.
  std::pair<iterator, bool> try_emplace(prop_id id, std::string value);
  // Removes the entry and its index entries; the entry after it.
  iterator erase(const_iterator it);

  iterator find(const prop_id& id) { return _map.find(id); }
  const_iterator find(const prop_id& id) const { return _map.find(id); }
  bool contains(const prop_id& id) const { return _map.find(id) != _map.end(); }
  // The keys of one node.
  std::pair<key_index::const_iterator, key_index::const_iterator> keys(node_id n) const {
    return _index.equal_range(n);
  }

  std::size_t size() const noexcept { return _map.size(); }
  bool empty() const noexcept { return _map.empty(); }
  // Changes when a rehash reorders the entries.
  std::size_t bucket_count() const noexcept { return _map.bucket_count(); }
  iterator begin() noexcept { return _map.begin(); }
  iterator end() noexcept { return _map.end(); }
  const_iterator begin() const noexcept { return _map.begin(); }
  const_iterator end() const noexcept { return _map.end(); }

 private:
  map_type _map;
  key_index _index;
};

class edge_model {
 public:
  // Where a node sits: a vertex (edge 0, vertex its id) or index*128 +
  // fraction along an edge. As one 64-bit value the edge is bits 0-31, the
  // fraction bits 32-38, the index bits 39-63. All zero names nothing.
  struct position {
    std::uint32_t edge = 0;
    std::uint32_t vertex = 0;

    static constexpr position of_vertex(node_id n) noexcept { return {0, n}; }
    static constexpr position on_edge(std::uint32_t e, std::uint32_t index, std::uint32_t frac = 0) noexcept {
      return {e, (index << 7) | (frac & 127)};
    }
    static constexpr position from_value(std::uint64_t v) noexcept {
      return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
    }
    constexpr std::uint64_t value() const noexcept { return edge | (std::uint64_t{vertex} << 32); }
    constexpr std::uint32_t index() const noexcept { return vertex >> 7; }
    constexpr std::uint32_t fraction() const noexcept { return vertex & 127; }
    constexpr bool null() const noexcept { return edge == 0 && vertex == 0; }
    friend constexpr bool operator==(const position&, const position&) noexcept = default;
  };

  // One edge end at a vertex: (edge id, true when the vertex is the
  // edge's right end).
  using edge_end = std::pair<std::uint32_t, bool>;

  struct vertex {
    node_attr attr;
    std::vector<edge_end> edges;
    // Bookkeeping of the last apply.
    node_id root = 0;
    node_id parent_vert = 0;
    std::uint32_t parent_edge = 0;
    bool in_loop = false;
    bool raised = false;
    bool finished = false;  // meaningful on roots only
    // Its id is in the model's list of records to clear before the next
    // whole-model bookkeeping, so a search lists it once.
    bool listed = false;
  };

  struct edge {
    node_id left = 0;   // == nodes.front()
    node_id right = 0;  // == nodes.back()
    std::vector<node_id> nodes;    // at least 2
    std::vector<node_attr> points;  // one per node
    // Bookkeeping of the last apply.
    node_id root = 0;
    node_id parent_vert = 0;
    bool in_loop = false;
    bool raised = false;
    bool listed = false;  // as the vertex's
  };

  // The committed tables take their entries from a pool of the model's
  // own: an apply of 10^6 nodes makes 10^6 entries.
  using node_table = std::pmr::unordered_map<node_id, position>;
  using vertex_table = std::pmr::unordered_map<node_id, vertex>;
  using edge_table = std::pmr::unordered_map<std::uint32_t, edge>;
  using edge_id_set = std::unordered_set<std::uint32_t>;
  using node_id_set = std::unordered_set<node_id>;
  using prop_id_set = std::unordered_set<prop_id>;

  // The filter box: min x, y, z, then max x, y, z, world units.
  using bbox = std::array<double, 6>;

  class PRIV;
  class view;
  class reader;
  class loader;
  class updater;

  edge_model();
  // No lock may be held.
  ~edge_model();
  edge_model(const edge_model&) = delete;
  edge_model& operator=(const edge_model&) = delete;

  // The read lock, with writer priority (see the head of this file).
  reader lock_read();

  // Committed data only; a missing edge or vertex throws std::out_of_range.
  anchor_id to_anchor(position p) const;
  node_attr get_attr(position p) const;

  // Stages one delta whose new nodes are numbered from first; false when it
  // does not fit the model (what was staged stays). Call with a loader held.
  template <class T>
  bool load(node_id first, delta<T>&& d);

  // Joins every structure whose "root" is "attach@" and a node id to that
  // node's neuron and commits (the export's last step). The caller owns the
  // model alone. Malformed values and roots that are no vertex throw
  // before anything changes; a missing target is skipped.
  void apply_attach();

  // Bytes of commit data the owner loaded since its last snapshot; any
  // thread, no lock.
  std::atomic<std::uint64_t>& loaded_bytes() noexcept;

 private:
  std::unique_ptr<PRIV> _p;
};

// Read access to the committed tables; a copyable handle, valid while its
// creator holds a lock.
class edge_model::view {
 public:
  view(const view&) = default;
  view& operator=(const view&) = delete;

  // The committed model as a serialized tulk::model_state covering n
  // commits (low 32 bits): isolated vertices by id, edges by id, props by
  // (node, "key=value"), logs. Throws "failed to save delta".
  mem_file dump_state(std::int64_t n) const;
  // Same vertices, edges (matched in id order) and props; a differing
  // prop value prints the debug line "B!=A".
  bool equal(const view& other) const;

 protected:
  explicit view(edge_model& m);
  edge_model& _model;

 public:
  const node_table& _nodes;
  const vertex_table& _vertices;
  const edge_table& _edges;
  const node_props& _props;
  const std::vector<std::string>& _logs;
  const edge_id_set& _filtered_edges;
  const node_id_set& _filtered_vertices;
  const prop_id_set& _filtered_props;
  const bool& _raised;
};

class edge_model::reader : public view {
 public:
  explicit reader(edge_model& m);
  reader(reader&&) = default;

 private:
  std::shared_lock<std::shared_mutex> _lock;
};

class edge_model::loader : public view {
 public:
  explicit loader(edge_model& m);
  loader(const loader&) = delete;
  loader& operator=(const loader&) = delete;

  // Stages a whole snapshot into an empty model: its commit count, or 0
  // when the snapshot does not form a model (staging then stays partial).
  // An undecodable stream throws "model state file load err".
  std::uint32_t init(std::streambuf& sb);
  // Stages the one commit record (header and delta) of the file.
  bool load_file(mem_file file);
  // The merge of apply() alone, on the staged state.
  bool merge();
  // A full rebuild of the shown sets for the box / an incremental update
  // for what is staged now, with the stored box; carried out by apply().
  bool filter(const bbox& box);
  bool filter();
  // Highlights (highlight.cc): one structure into the shown sets' change
  // maps as a rebuild, carried out by apply(). Committed data only: no
  // staged changes may be pending. true, or std::out_of_range for an id
  // the tables lack.
  bool highlight_loop(std::uint32_t eid);                 // 0: the first loop
  bool highlight_neuron(std::uint32_t eid, std::int32_t dir);  // <0 up, 0 all, >0 down
  bool highlight_orphan(std::uint32_t eid);
  bool highlight_raised();
  // The first new node id of the owner's own commit, staged next.
  void set_own_commit(node_id n);
  // Room for about n staged nodes in all, so that a long load stages them
  // without growing the node overlay step by step. (Only the node overlay:
  // the order in which apply() meets staged vertices, edges and props
  // follows their tables' growth and decides merged edge ids.)
  void reserve_nodes(std::size_t n);

 private:
  std::shared_lock<std::shared_mutex> _lock;
  std::unique_lock<std::mutex> _staging;
};

class edge_model::updater : public view {
 public:
  explicit updater(edge_model& m);
  // Drops whatever is staged, then releases the locks and wakes readers.
  ~updater();
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  // Commits everything staged; false (nothing committed) when the staging
  // does not fit the committed model.
  bool apply();
  // Anything staged that apply() would commit (overlays, logs, filter).
  bool has_staged() const;
  // Empties the shown sets at the next apply().
  void reset_filter();
  node_id own_commit() const;

  // The change lists of the last apply(), until the updater ends.
  const std::vector<std::uint32_t>& _removed_edges;
  const std::vector<node_id>& _removed_roots;
  const std::vector<std::pair<node_id, std::string>>& _added_roots;
  const std::vector<std::pair<node_id, std::string>>& _changed_roots;
  // The roots whose bookkeeping (finished, loops ...) was redone: only
  // these can have changed; all of them when _searched_all is set.
  const std::vector<node_id>& _searched_roots;
  const bool& _searched_all;

 private:
  std::unique_lock<std::shared_mutex> _lock;
  std::unique_lock<std::mutex> _staging;
};

// One loader per delta kind (load-*.cc).
template <> bool edge_model::load<add_edge_>(node_id, delta<add_edge_>&&);
template <> bool edge_model::load<add_prop_>(node_id, delta<add_prop_>&&);
template <> bool edge_model::load<chg_prop_>(node_id, delta<chg_prop_>&&);
template <> bool edge_model::load<add_patch_>(node_id, delta<add_patch_>&&);
template <> bool edge_model::load<del_patch_>(node_id, delta<del_patch_>&&);
template <> bool edge_model::load<proofread_>(node_id, delta<proofread_>&&);
template <> bool edge_model::load<reset_proofread_0_>(node_id, delta<reset_proofread_0_>&&);
template <> bool edge_model::load<reset_proofread_>(node_id, delta<reset_proofread_>&&);

}  // namespace tulk
