// The split export: the walk recorded in a Cache, its trees gathered into
// groups (trees joined by loop lines, all unnamed trees, all unnamed raised
// trees), and one SWC file per group in the output folder, named by the
// group's place in the order of codes and sizes:
//   000@<name>.swc   one named tree        001-3-TREES.swc  joined trees
//   002-JUNK.swc     the unnamed trees     999004@x.swc     not raised while
//                                                           others are
// One call, one thread; everything here is local to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/model.hh"
#include "corelib/swc.hh"

namespace tulk::exporter {

class Cache {
 public:
  struct Annot {
    std::string key;
    std::string value;
  };
  struct Node {
    node_id parent;
    node_attr attr;
  };
  struct Item {
    template <class T>
    Item(node_id n, T&& w) : id(n), what(std::forward<T>(w)) {}
    node_id id;  // 0 once written
    std::variant<Annot, node_id, Node> what;
  };
  // Writes one item to an SWC stream.
  struct Replay {
    swc_output& out;
    node_id id;
    void operator()(const Annot& a) const { out.annot(id, a.key.c_str(), a.value.c_str()); }
    void operator()(node_id other) const { out.loop(id, other); }
    void operator()(const Node& n) const { out.node(id, n.parent, n.attr); }
  };

  // The walk's output operations (swc-walk.hh).
  void node(node_id id, node_id parent, node_attr attr);
  void loop(node_id a, node_id b);
  void annot(node_id id, const char* key, const char* value);

  std::vector<Item> items;
  std::unordered_map<node_id, node_id> tree;  // node -> its root; later its group's root
  std::map<node_id, std::optional<std::string>> roots;  // by id: the order of the gathering
  std::vector<std::pair<node_id, node_id>> joins;        // both directions
  std::unordered_set<node_id> raised;
};

struct Group {
  node_id root;  // the group's smallest root
  std::uint64_t trees;
  std::string name;
  std::int32_t code;
  std::uint64_t nodes;
};

// Gathers the unnamed trees, forms, counts and orders the groups (code
// ascending, then node count descending, then root ascending) and points
// every node of cache.tree at its group's root. Empties cache.roots.
std::vector<Group> form_groups(Cache& cache);

// The name inside the folder of the group at position pos (from 0).
std::string split_file_name(const Group& g, std::size_t pos, bool gzip);

// A tree name made fit for a file name: '/', NUL and other control
// characters become '_'; an empty name, ".", ".." or a name starting with
// '.' gets '_' in front; cut to 200 bytes at a UTF-8 character boundary.
std::string file_name_part(std::string_view name);

}  // namespace tulk::exporter
