// The neuron model's vocabulary, shared by the server and every client:
// node, link and property identifiers, the node attribute record with its
// fixed-point position and packed attribute word, the eight change-record
// (delta) kinds with their records, and the whole-model snapshot.
//
// Everything here is a plain value: copy it freely, use distinct objects on
// distinct threads without locking. The byte encoding of the records is
// reached through save/load (delta_traits, model_state); it is written and
// read on the caller's stack and keeps no state between calls.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib/mini-float.hh"
#include "corelib/vec3.hh"

namespace tulk {

// A 32-bit number with a type of its own. It converts to and from
// std::uint32_t implicitly, so it compares, orders and counts like the
// number, and it prints with a form of its own where one is defined.
template <class Tag>
class basic_id {
 public:
  constexpr basic_id() noexcept = default;
  constexpr basic_id(std::uint32_t v) noexcept : _v(v) {}
  constexpr operator std::uint32_t() const noexcept { return _v; }

 private:
  std::uint32_t _v = 0;
};

struct node_id_tag;
struct commit_id_tag;
// 0 means "no node"; real nodes are numbered from 1 by the server.
using node_id = basic_id<node_id_tag>;
// Commits of a repository are numbered 0, 1, 2, ... without gaps.
using commit_id = basic_id<commit_id_tag>;

// "@" and the number.
std::ostream& operator<<(std::ostream& os, node_id id);

// A node (node set, node2 0), a place on the link between two nodes, or
// nothing (both 0). Normal form of a link: node is the larger id.
struct link_id {
  node_id node;
  node_id node2;

  constexpr std::uint64_t value() const noexcept {
    return (static_cast<std::uint64_t>(node) << 32) | static_cast<std::uint32_t>(node2);
  }
  friend constexpr bool operator==(const link_id& a, const link_id& b) noexcept {
    return a.value() == b.value();
  }
  friend constexpr bool operator<(const link_id& a, const link_id& b) noexcept {
    return a.value() < b.value();
  }
};

// "@node", then "-node2" when node2 is set; "@node2" when node is 0.
std::ostream& operator<<(std::ostream& os, const link_id& l);

// One property of one node.
struct prop_id {
  node_id node;
  std::string key;

  friend bool operator==(const prop_id& a, const prop_id& b) {
    return a.node == b.node && a.key == b.key;
  }
};

// The node attribute word: bits 0-4 node type, 5-15 radius code, 16 the
// examined flag, 17-31 further flags without meaning to the model.
using misc_attr = std::uint32_t;

inline constexpr misc_attr misc_type_mask = 0x1f;
inline constexpr misc_attr misc_radius_mask = 0xffe0;
inline constexpr misc_attr misc_examined = 0x10000;
// The bits a new node may carry.
inline constexpr misc_attr misc_new_node_mask = 0x1ffff;

// Coordinates: value * 1024, with codes for +-infinity and NaN.
using coord_code = fixed_point<std::int32_t, 0, 31, 10>;
// The radius field of the attribute word.
using radius_code = mini_float_nn<unsigned, 5, 15, 6, 8>;

// A node's position and attributes, 16 bytes, passed by value.
struct node_attr {
  std::array<std::int32_t, 3> ipos{};
  misc_attr misc = 0;

  constexpr node_attr() noexcept = default;
  constexpr node_attr(const std::array<std::int32_t, 3>& p, misc_attr m) noexcept : ipos(p), misc(m) {}
  node_attr(double x, double y, double z) noexcept
      : ipos{coord_code::enc(x), coord_code::enc(y), coord_code::enc(z)} {}
  // type >= 31 (and negative types, taken as unsigned) become 31.
  node_attr(double x, double y, double z, double radius, int type) noexcept
      : node_attr(x, y, z) {
    const auto t = static_cast<unsigned>(type);
    misc = (t >= 31 ? 31u : t) | radius_code::enc(radius);
  }

  // Sets the three coordinates, keeps the attribute word.
  void pos(const vec3<double>& p) noexcept {
    ipos = {coord_code::enc(p.x), coord_code::enc(p.y), coord_code::enc(p.z)};
  }

  double coord(int i) const noexcept { return coord_code::dec(ipos[static_cast<std::size_t>(i)]); }
  double x() const noexcept { return coord(0); }
  double y() const noexcept { return coord(1); }
  double z() const noexcept { return coord(2); }
  vec3<double> position() const noexcept { return {x(), y(), z()}; }
  unsigned type() const noexcept { return misc & misc_type_mask; }
  double radius() const noexcept { return radius_code::dec(misc); }
  // Bits 16-31.
  misc_attr flags() const noexcept { return misc & ~0xffffu; }
  bool examined() const noexcept { return (misc & misc_examined) != 0; }

  // Euclidean distance of the decoded positions.
  double dist_to(const node_attr& o) const noexcept { return dist_to(std::array<double, 3>{o.x(), o.y(), o.z()}); }
  double dist_to(const std::array<double, 3>& p) const noexcept {
    const double dx = x() - p[0], dy = y() - p[1], dz = z() - p[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  }

  friend constexpr bool operator==(const node_attr&, const node_attr&) noexcept = default;
};

static_assert(sizeof(node_attr) == 16 && std::is_trivially_copyable_v<node_attr>);

// "(x,y,z;type,radius)" with decoded values; flags are not shown.
std::ostream& operator<<(std::ostream& os, const node_attr& a);

// The change-record kinds; the value travels in commit headers.
enum class delta_type : std::uint16_t {
  invalid = 0,
  add_edge_ = 1025,
  add_prop_ = 1026,
  chg_prop_ = 1027,
  add_patch_ = 1028,
  del_patch_ = 1029,
  proofread_ = 1030,
  reset_proofread_0_ = 1031,  // older form of reset_proofread_, still read from stored commits
  reset_proofread_ = 1032,
};

// "invalid" for 0, the kind's name for 1025-1032, "invalid2" otherwise.
std::string_view to_string(delta_type t) noexcept;

// One tag type per kind; delta<T> is that kind's record.
template <delta_type K>
using delta_kind = std::integral_constant<delta_type, K>;
using add_edge_ = delta_kind<delta_type::add_edge_>;
using add_prop_ = delta_kind<delta_type::add_prop_>;
using chg_prop_ = delta_kind<delta_type::chg_prop_>;
using add_patch_ = delta_kind<delta_type::add_patch_>;
using del_patch_ = delta_kind<delta_type::del_patch_>;
using proofread_ = delta_kind<delta_type::proofread_>;
using reset_proofread_0_ = delta_kind<delta_type::reset_proofread_0_>;
using reset_proofread_ = delta_kind<delta_type::reset_proofread_>;
using all_delta_kinds = std::tuple<add_edge_, add_prop_, chg_prop_, add_patch_, del_patch_, proofread_,
                                   reset_proofread_0_, reset_proofread_>;

template <class T>
struct delta;

// A chain of links: nodes from its first to its last entry. An end link
// naming an existing node has an all-zero entry; a zero link makes the
// entry a new node. Inner entries are new nodes.
template <>
struct delta<add_edge_> {
  link_id left;
  link_id right;
  std::vector<node_attr> nodes;
  friend bool operator==(const delta&, const delta&) = default;
};

// One property "key=value" on an existing node (link set, node all zero)
// or on a new node with the attributes node (link zero).
template <>
struct delta<add_prop_> {
  link_id link;
  node_attr node;
  std::string prop;
  friend bool operator==(const delta&, const delta&) = default;
};

// A new value for an existing property: prop is "key=value".
template <>
struct delta<chg_prop_> {
  node_id node;
  std::string prop;
  friend bool operator==(const delta&, const delta&) = default;
};

// A small tree of new nodes. Entry j (from 1) of nodes is a node and the
// index of its parent entry (0 for none, always an earlier entry). links
// attach entries to existing nodes or links; props give entries
// properties, with index 0xffffffff marking log texts, which come last.
template <>
struct delta<add_patch_> {
  std::vector<std::pair<std::uint32_t, link_id>> links;
  std::vector<std::pair<std::uint32_t, std::string>> props;
  std::vector<std::pair<node_attr, std::uint32_t>> nodes;
  friend bool operator==(const delta&, const delta&) = default;
};

// Removes properties (node, key) and the links and nodes of the chains in
// nodes.
template <>
struct delta<del_patch_> {
  std::vector<std::pair<node_id, std::string>> props;
  std::vector<node_id> nodes;
  friend bool operator==(const delta&, const delta&) = default;
};

// Sets the examined flag on the nodes.
template <>
struct delta<proofread_> {
  std::vector<node_id> nodes;
  friend bool operator==(const delta&, const delta&) = default;
};

// Clears the examined flag on the nodes and removes the properties.
template <>
struct delta<reset_proofread_0_> {
  std::vector<node_id> nodes;
  std::vector<std::pair<node_id, std::string>> props;
  friend bool operator==(const delta&, const delta&) = default;
};

// As reset_proofread_0_, with nodes holding a packed ascending id list.
template <>
struct delta<reset_proofread_> {
  std::vector<std::uint32_t> nodes;
  std::vector<std::pair<node_id, std::string>> props;
  friend bool operator==(const delta&, const delta&) = default;
};

// Normalisation and text dumps of each kind; defined with the
// normalisation code.
int cannolize_impl(delta<add_edge_>& d);
int cannolize_impl(delta<add_prop_>& d);
int cannolize_impl(delta<chg_prop_>& d);
int cannolize_impl(delta<add_patch_>& d);
int cannolize_impl(delta<del_patch_>& d);
int cannolize_impl(delta<proofread_>& d);
int cannolize_impl(delta<reset_proofread_0_>& d);
int cannolize_impl(delta<reset_proofread_>& d);
std::ostream& dump_impl(const delta<add_edge_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<add_prop_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<chg_prop_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<add_patch_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<del_patch_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<proofread_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<reset_proofread_0_>& d, std::ostream& os, unsigned verbose, node_id first);
std::ostream& dump_impl(const delta<reset_proofread_>& d, std::ostream& os, unsigned verbose, node_id first);

// Per-kind operations: delta_traits<void, T> (also spelled delta_traits<T>).
//
// save writes the delta's bytes at the stream's position and returns true;
// a refused or short write throws std::runtime_error "failed to write". It
// writes the record as it is: normalise it first.
// load replaces the whole delta and returns true when a complete record
// was read, leaving the stream just after it; false when the input ended
// first or held bytes no encoder writes (the delta is then partial and not
// to be used). A stream that cannot step back over the bytes read beyond
// the record makes it throw std::logic_error.
template <class A, class B = void>
struct delta_traits : delta_traits<void, A> {};

template <class T>
struct delta_traits<void, T> {
  using delta_t = delta<T>;
  static constexpr delta_type type = T::value;

  static bool save(const delta<T>& d, std::streambuf& sb);
  static bool load(delta<T>& d, std::streambuf& sb);
  // 1 when something was changed, 0 when already normal, -1 when invalid.
  static int cannolize(delta<T>& d) { return cannolize_impl(d); }
  static std::ostream& dump(const delta<T>& d, std::ostream& os, unsigned verbose, node_id first) {
    return dump_impl(d, os, verbose, first);
  }
};

[[noreturn]] void throw_invalid_delta_type(delta_type t);

// Maps a kind known at run time to its tag: do_select(t, f) returns
// f(T{}) for the tag T of t. 0 throws std::logic_error "invalid delta
// type", any other value outside 1025-1032 "invalid delta type2".
struct delta_variant {
  template <class F>
  static decltype(auto) do_select(delta_type t, F&& f) {
    switch (t) {
      case delta_type::add_edge_: return std::forward<F>(f)(add_edge_{});
      case delta_type::add_prop_: return std::forward<F>(f)(add_prop_{});
      case delta_type::chg_prop_: return std::forward<F>(f)(chg_prop_{});
      case delta_type::add_patch_: return std::forward<F>(f)(add_patch_{});
      case delta_type::del_patch_: return std::forward<F>(f)(del_patch_{});
      case delta_type::proofread_: return std::forward<F>(f)(proofread_{});
      case delta_type::reset_proofread_0_: return std::forward<F>(f)(reset_proofread_0_{});
      case delta_type::reset_proofread_: return std::forward<F>(f)(reset_proofread_{});
      case delta_type::invalid: break;
    }
    throw_invalid_delta_type(t);
  }
};

// The snapshot of a whole model after commits 0 .. commit_num-1.
struct model_state {
  // One chain of the graph: nodes[i] is the id of the node at points[i].
  struct edge {
    std::vector<node_id> nodes;
    std::vector<node_attr> points;
    friend bool operator==(const edge&, const edge&) = default;
  };

  std::uint32_t commit_num = 0;
  std::vector<edge> edges;
  std::vector<std::string> logs;  // in commit order
  std::vector<std::pair<std::uint32_t, std::string>> props;  // node id, "key=value"

  // As delta_traits: load also refuses an edge whose two lists differ in
  // length. A large snapshot held in memory is decoded on several threads
  // (corelib/snapshot-load.hh).
  bool save(std::streambuf& sb) const;
  bool load(std::streambuf& sb);
  // A snapshot has nothing to normalise: 0.
  int cannolize() const noexcept { return 0; }

  friend bool operator==(const model_state&, const model_state&) = default;
};

}  // namespace tulk

template <class Tag>
struct std::hash<tulk::basic_id<Tag>> {
  std::size_t operator()(tulk::basic_id<Tag> id) const noexcept { return static_cast<std::uint32_t>(id); }
};

template <>
struct std::hash<tulk::link_id> {
  std::size_t operator()(const tulk::link_id& l) const noexcept { return static_cast<std::size_t>(l.value()); }
};

template <>
struct std::hash<tulk::prop_id> {
  std::size_t operator()(const tulk::prop_id& p) const noexcept {
    return std::hash<std::string>{}(p.key) ^ static_cast<std::uint32_t>(p.node);
  }
};
