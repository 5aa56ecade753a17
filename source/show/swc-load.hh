// Reading shown and reference SWC files into the node table, the
// comparison of the two versions of every node, and loop probing of the
// result (left out when reading has already set what it would).
//
// Shown files are read first, then the reference files; ids name the same
// node across all of them. A file ending in ".gz" (exactly) is read
// through gzip. Failures throw load_failure naming the file: "dup node",
// "dup link", "line <n>: <reason>" for a line the reader refuses, and the
// reasons a file cannot be opened, read or decompressed. The table is then
// partly filled and must not be shown.
//
// One loader, one thread (and a helper of its own that faults in the
// table's memory ahead); the table is the caller's and must outlive it.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corelib/swc.hh"
#include "show/node-data.hh"
#include "show/page-prefault.hh"

namespace tulk::show {

class load_failure : public std::runtime_error {
 public:
  load_failure(std::string file, const std::string& message) : std::runtime_error(message), _file(std::move(file)) {}
  const std::string& file() const noexcept { return _file; }

 private:
  std::string _file;
};

// Centre and size of the loaded data, from the bounds of every node read.
struct DataBounds {
  vec3<double> center{0, 0, 0};
  double extent = 1;     // the largest side, at least 1
  double step_base = 1e-4;  // extent / 10000
};

class SwcLoader {
 public:
  // Without reference files every node and link ends Eq, so they are made
  // Eq at once and compare() has nothing to do.
  SwcLoader(NodeTable& nodes, bool with_reference);
  ~SwcLoader();
  SwcLoader(const SwcLoader&) = delete;
  SwcLoader& operator=(const SwcLoader&) = delete;

  // Room in the table for the nodes of these files, guessed from their
  // sizes (short lines: rather too much room than a rehash).
  void reserve_for(const std::vector<std::string>& files);
  void read_shown(const std::string& path) { read_file(path, false); }
  void read_reference(const std::string& path) { read_file(path, true); }
  // After all files: Eq nodes that differ become Chg; without any
  // reference file every node and link becomes Eq. Most nodes are compared
  // while they are read; this settles the rest.
  void compare();
  // After compare(): the number of loops, with every node's root_id,
  // parent and the links' loop marks as loop probing sets them. Reading
  // notes the root and parent of each shown node under a marked root as it
  // goes; when the shown links are the files' parent links alone and every
  // marked root is the root of its tree, marked before its first child was
  // read, a walk would only retrace them, and there is none.
  int probe_loops();
  DataBounds bounds() const;
  // The nodes a "root" annotation of a shown file marked, in file order.
  const std::vector<std::int64_t>& roots() const noexcept { return _roots; }

 private:
  void read_file(const std::string& path, bool reference);
  void read_records(std::istream& is);
  // The message for a reader that stopped before the end.
  std::string stop_reason(const swc_input& reader) const;

  void on_node(const swc_input& reader);
  void on_attr(std::int64_t id, misc_attr word);
  void on_annot(const swc_input& reader);
  // Compares the node of the last reference node line, now that the lines
  // after it have been read, or leaves it to compare().
  void settle_pending();
  // Links a with b both ways; returns b's entry. Fresh: a was made by
  // this line, so neither side can be there yet.
  NodeData& add_link(NodeData& a, std::int64_t b_id, bool fresh = false);
  void add_link_side(NodeData& from, NodeData& to, bool fresh);

  NodeTable& _nodes;
  // Faults in the table's next blocks while this thread parses.
  PagePrefault _prefault;
  bool _reference = false;  // the file being read is a reference file
  bool _gzip = false;
  bool _have_reference;
  std::string _path;
  std::vector<std::int64_t> _roots;
  std::vector<NodeData*> _tree_roots;  // shown nodes without a parent
  // A shown loop line, a marked root with a parent or marked late.
  bool _walk_needed = false;
  NodeData* _last = nullptr;  // the node of the file's last node line
  // A node in both versions whose reference line was the last node line,
  // not compared yet; and the nodes whose reference data changed after
  // they were compared, or whose annotations would have to be sorted.
  NodeData* _pending = nullptr;
  std::vector<NodeData*> _recheck;
  static constexpr double INF = std::numeric_limits<double>::infinity();
  vec3<double> _min{INF, INF, INF}, _max{-INF, -INF, -INF};
};

// Whether two nodes read from the shown and the reference files differ;
// sorts both annotation lists.
bool differs(NodeData& n);

// Whether the key and value of a "root" annotation mark a root.
bool marks_root(std::string_view key, std::string_view value);

}  // namespace tulk::show
