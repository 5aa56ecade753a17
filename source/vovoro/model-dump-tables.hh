// The snapshot's own copy of the repository's tables, kept from dump to
// dump: the first dump copies the tables under the store lock; after that
// each applied commit notes what it changed (table_changes, appended under
// the model's lock), and a dump only takes those notes under the lock and
// brings its copy up to date outside it. So commits wait for a swap of
// vectors, not for a copy of the whole model.
//
// The copy holds the tables' raw entries (links as the table keys them,
// nodes with their reference counts), so a dump of it checks and writes
// exactly what a dump of the tables would.
//
//   dump_tables copy;                   // guarded by the dump's mutex
//   copy.reset(nodes, links, props, logs);   // from a full copy, once
//   copy.apply(changes);                // the notes since, outside the lock
//   copy.nodes_into(out); copy.links_into(out2);
//
// Threads: table_changes is written under the model's lock and taken
// under the store lock; dump_tables belongs to the one dump running.
// Errors: std::bad_alloc only, which leaves the copy empty; node ids far
// sparser than the live nodes make reset() and apply() give up (false,
// empty): the caller copies the tables again.
#pragma once

#include <cstdint>
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/model.hh"

namespace tulk::vovoro_PRIV {

// A node as a dump copies it.
struct dump_node {
  std::uint32_t id;
  tulk::node_attr attr;
  std::uint32_t nref;
};

// What applied commits changed, in their order: the final state of each
// node, link and property they touched, and the log lines they added.
struct table_changes {
  struct node {
    std::uint32_t id;
    bool live;
    tulk::node_attr attr;
    std::uint32_t nref;
  };
  struct link {
    std::uint32_t node, node2;
    bool live;
  };
  struct prop {
    std::uint32_t node;
    std::string key;
    bool live;
    std::string value;
  };
  std::vector<node> nodes;
  std::vector<link> links;
  std::vector<prop> props;
  std::vector<std::string> logs;

  std::size_t size() const noexcept { return nodes.size() + links.size() + props.size() + logs.size(); }
  // Room (claimed, not touched) for as many notes as other holds.
  void reserve_like(const table_changes& other) {
    nodes.reserve(other.nodes.size() + other.nodes.size() / 4);
    links.reserve(other.links.size() + other.links.size() / 4);
    props.reserve(other.props.size() + other.props.size() / 4);
    logs.reserve(other.logs.size() + other.logs.size() / 4);
  }
  void clear() noexcept {
    nodes.clear();
    links.clear();
    props.clear();
    logs.clear();
  }
};

// One direction of a link as the dump's chain walk sees it.
struct adjacency_entry {
  std::uint32_t from, to;
  tulk::node_attr attr;  // of the node `from`
  std::size_t added;     // position when added
  friend bool operator<(const adjacency_entry& x, const adjacency_entry& y) noexcept {
    return x.from != y.from ? x.from < y.from : x.to < y.to;
  }
};

// The dump's working vectors, kept from dump to dump: claimed once, their
// room is neither faulted in nor given back (an unmap of that size holds
// the process's page faults, and so its commits, for milliseconds) at
// every snapshot.
struct dump_room {
  std::vector<adjacency_entry> entries, sorted;
  std::vector<std::uint32_t> first, next;
  std::vector<std::uint8_t> used;
  std::vector<std::size_t> start, rev, at;
  std::vector<std::uint32_t> left;
};

class dump_tables {
 public:
  using prop_key = std::pair<std::uint32_t, std::string>;

  // From a full copy of the tables; false (and empty) when the node ids
  // are too sparse to be kept by id.
  bool reset(const std::vector<dump_node>& nodes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links,
             std::map<prop_key, std::string>&& props, std::vector<std::string>&& logs);
  // Brings the copy up to date; false (and empty) when it gave up.
  bool apply(const table_changes& c);
  bool empty() const noexcept { return !_valid; }
  void drop() noexcept;

  // The live nodes in id order, and the links (as keyed), into cleared
  // vectors whose room stays from dump to dump.
  void nodes_into(std::vector<dump_node>& out) const;
  void links_into(std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
  bool has_node(std::uint32_t id) const noexcept { return id < _nodes.size() && _live[id]; }
  bool has_link(std::uint32_t a, std::uint32_t b) const { return _links.count(key(a, b)) != 0; }
  const std::map<prop_key, std::string>& props() const noexcept { return _props; }
  const std::vector<std::string>& logs() const noexcept { return _logs; }

 private:
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) noexcept { return std::uint64_t{a} << 32 | b; }
  bool apply_each(const table_changes& c);
  // Room for node id; false when the ids would be too sparse.
  bool make_room(std::uint32_t id);

  bool _valid = false;
  std::size_t _live_count = 0;
  std::vector<dump_node> _nodes;  // by id
  std::vector<std::uint8_t> _live;
  std::unordered_set<std::uint64_t> _links;
  std::map<prop_key, std::string> _props;
  std::vector<std::string> _logs;
};

}  // namespace tulk::vovoro_PRIV
