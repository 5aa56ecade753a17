// SWC files held whole in memory, as the SWC command-line tools work on
// them: the node records in file order with each parent reference turned
// into the parent's position, and the names of the "root" annotations.
//
// A file whose name ends in the extension ".gz" is gzip-decompressed while
// it is read. The data is plain values owned by the caller; one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/swc.hh"
#include "corelib/vec3.hh"

namespace tulk {

// Node id to position: an array by id while the ids stay within a few
// times their number (files number their nodes 1, 2, 3, ...), a hash map
// for ids beyond, so a file of millions of nodes costs no allocation per
// node. find() gives the entry or end() (null); entries stay put until the
// next insertion or clear().
class swc_id_index {
 public:
  using value_type = std::pair<std::int64_t, std::size_t>;  // id, position

  // The entry and whether it was added (false: the id was there).
  std::pair<const value_type*, bool> try_emplace(std::int64_t id, std::size_t pos);
  std::pair<const value_type*, bool> emplace(std::int64_t id, std::size_t pos) { return try_emplace(id, pos); }
  const value_type* find(std::int64_t id) const noexcept {
    const auto i = static_cast<std::size_t>(id);
    if (id >= 0 && i < _dense.size() && _dense[i].second != NONE) return &_dense[i];
    if (_sparse.empty()) return nullptr;
    const auto it = _sparse.find(id);
    return it == _sparse.end() ? nullptr : &it->second;
  }
  const value_type* end() const noexcept { return nullptr; }
  // Throws std::out_of_range for an id without entry.
  std::size_t at(std::int64_t id) const;
  std::size_t size() const noexcept { return _size; }
  // Room for ids up to about n.
  void reserve(std::size_t n);
  void clear() noexcept;

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<value_type> _dense;  // position NONE: no entry
  std::unordered_map<std::int64_t, value_type> _sparse;
  std::size_t _size = 0;
};

struct swc_data {
  // In the order of the node lines. par_id holds the position of the
  // parent in this vector (par_idx_null for a root); a parent always stands
  // before its children.
  std::vector<swc_node> nodes;
  // The value of the first "root" annotation of a node, by node id.
  std::unordered_map<std::int64_t, std::string> root_names;
  // Node id to position in nodes.
  swc_id_index id_index;
};

enum class swc_load_error {
  none,
  unreadable,      // cannot be opened, read or decompressed, or a line is refused
  dup_node,        // a node id already held from an earlier file
  invalid_parent,  // a parent id not held (cannot happen within one file)
};

// A node whose position or radius is not a finite number makes the file
// unreadable.
//
// Appends the content of one file to `into`, so that several files can go
// into one swc_data; their ids must then be unique over all of them. On an
// error `into` keeps what was appended before it and must not be used
// further. The reason for an unreadable file goes to why (when given) and
// to a debug line, one line naming the file: "<path>: line 12, column 31:
// unexpected text after the parent id", "<path>: cannot be opened: No such
// file or directory".
swc_load_error load_swc_file(const std::string& path, swc_data& into, std::string* why = nullptr);

// Reads one file as load_swc_file does, but hands each record to
// on_record instead of keeping it: for tools that need little of each
// node. A result other than none from on_record stops the read and is
// returned.
swc_load_error read_swc_file(const std::string& path, const std::function<swc_load_error(const swc_input&)>& on_record,
                             std::string* why = nullptr);

// The message of an unreadable file: the headline ("Failed to read swc
// file.") and, on a second line, the reason.
std::string swc_unreadable_message(std::string_view headline, const std::string& why);

// About how many nodes a plain file holds, from its size (0 when unknown
// or compressed), to size tables before a read.
std::size_t swc_node_estimate(const std::string& path);

// True when the last component of the path has the extension ".gz".
bool has_gz_extension(std::string_view path);

inline vec3<double> position(const swc_node& n) { return {n.x, n.y, n.z}; }

}  // namespace tulk
