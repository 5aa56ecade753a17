// The viewer's node table: one NodeData per node id, holding the shown
// and the reference version of the node and its links as seen from it.
//
// Plain values owned by the session; filled by loading on one worker
// thread, read by the GUI thread only after loading has posted its end.
#pragma once

#include <array>
#include <memory>
#include <memory_resource>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/model.hh"
#include "corelib/vec3.hh"
#include "show/slot-pool.hh"
#include "show/text-list.hh"

namespace tulk::show {

// Where a node or link comes from. One byte: it sits in every node and
// every link.
enum class DiffState : std::uint8_t {
  Del = 0,  // only in the reference files
  Add = 1,  // only in the shown files
  Eq = 2,   // in both and equal; everything when there is no reference
  Chg = 3,  // a node in both that differs (never a link)
};

struct NodeData;

struct LinkData {
  std::int64_t id = 0;  // the node at the other end
  DiffState state = DiffState::Del;
  bool in_loop = false;  // set by loop probing
  // Where the other end's entry lies from the owner's, in steps of the
  // entries' alignment, when its filler noted it; 0: unknown, look it up.
  // Entries of a node-based hash map stay put, so walks need no lookup;
  // 4 bytes instead of a pointer keep a link at 16. Whoever removes a node
  // clears the links to it. Read and written
  // through NodeData::other and note_other only (public so the struct
  // stays an aggregate).
  std::int32_t _to = 0;
};
static_assert(sizeof(LinkData) == 16);

struct NodeData {
  NodeData() = default;
  // Entries never move: a moved one would find the wrong other ends.
  NodeData(NodeData&&) = delete;
  NodeData& operator=(NodeData&&) = delete;

  // A million entries are written for every shown file, and their bytes
  // (page faults, cache misses) dominate loading: four bytes of padding,
  // annotation lists one pointer each, and what loop probing walks (id,
  // root_id, parent, the links) side by side at the front.
  std::int64_t id = 0;
  std::int64_t root_id = -1;  // root that loop probing reached it from
  std::int64_t parent = 0;    // predecessor on that walk, -1 for a root
  DiffState state = DiffState::Del;
  bool is_root = false;
  // root_id and parent were noted by reading, not set by a walk, which
  // takes the node as not reached yet.
  bool from_reading = false;

 private:
  std::uint8_t _ninline = 0;  // links held inline, 0 to INLINE

 public:
  std::int32_t type = 0;

 private:
  static constexpr std::uint64_t INLINE = 2;
  // Beyond this many links in the vector, look-ups go through an index:
  // a soma with 200,000 branches would cost a scan per link.
  static constexpr std::size_t SCANNED = 32;
  std::array<LinkData, INLINE> _inline{};
  // Links beyond the inline ones, in order, and once there are many, the
  // position of each by the id it was added with.
  struct LinkIndex {
    // Entries are only added, and dropped all at once: one growing buffer
    // spares an allocation each.
    std::pmr::monotonic_buffer_resource memory;
    std::pmr::unordered_map<std::int64_t, std::size_t> at{&memory};
  };
  struct MoreLinks {
    std::vector<LinkData> links;
    std::unique_ptr<LinkIndex> index;
  };
  // Most nodes have none, so one pointer.
  std::unique_ptr<MoreLinks> _more;

 public:
  std::int32_t type0 = 0;
  node_attr attr{};   // shown version (reference for a Del node)
  node_attr attr0{};  // reference version
  double radius = 0, radius0 = 0;
  vec3<double> pos{0, 0, 0};
  vec3<double> dpos{0, 0, 0};  // reference position minus pos
  TextList annots, annots0;

  // The link to `other`, and whether it was added now (id 0, Del, not in
  // a loop: the caller sets its id to `other`, which later look-ups find
  // it by, and the rest). The first two links live inline.
  std::pair<LinkData*, bool> link_ins(std::int64_t other);
  // Appends the link to `other` as link_ins does, without looking for it
  // first: for a caller that knows it is not there.
  LinkData& link_add(std::int64_t other);

  // The entry at the other end of one of this entry's links, if noted.
  NodeData* other(const LinkData& l) const noexcept {
    if (l._to == 0) return nullptr;
    return reinterpret_cast<NodeData*>(reinterpret_cast<std::intptr_t>(this) +
                                       std::intptr_t{l._to} * std::intptr_t{alignof(NodeData)});
  }
  // Notes `to` as the other end of one of this entry's links (kept unknown
  // when too far away).
  void note_other(LinkData& l, const NodeData& to) noexcept;

  std::uint64_t link_count() const noexcept { return _ninline + (_more ? _more->links.size() : 0); }
  LinkData& link(std::uint64_t i) noexcept { return i < INLINE ? _inline[i] : _more->links[i - INLINE]; }
  const LinkData& link(std::uint64_t i) const noexcept { return i < INLINE ? _inline[i] : _more->links[i - INLINE]; }
  // The link to `other`, or null.
  LinkData* find_link(std::int64_t other) noexcept;
  const LinkData* find_link(std::int64_t other) const noexcept;

  // Drops the links for which keep(link) is false; the others keep their
  // order.
  template <class Keep>
  void keep_links_if(Keep&& keep) {
    std::vector<LinkData> kept;
    kept.reserve(link_count());
    for_each_link([&](const LinkData& l) {
      if (keep(l)) kept.push_back(l);
    });
    if (kept.size() == link_count()) return;
    _ninline = 0;
    _more.reset();
    for (const LinkData& l : kept) *link_ins(l.id).first = l;
  }

  template <class F>
  void for_each_link(F&& f) {
    for (std::uint64_t i = 0, n = link_count(); i < n; ++i) f(link(i));
  }
  template <class F>
  void for_each_link(F&& f) const {
    for (std::uint64_t i = 0, n = link_count(); i < n; ++i) f(link(i));
  }
};

// Every byte more is paid a million times per loaded file.
static_assert(sizeof(NodeData) <= 192);

// Node id to node. Entries stay put while others come and go, which
// LinkData::node relies on; they are packed in slots, in the order they
// were made (files list parents before children, so walks go forward).
using NodeTable = std::unordered_map<std::int64_t, NodeData, std::hash<std::int64_t>, std::equal_to<std::int64_t>,
                                     SlotAllocator<std::pair<const std::int64_t, NodeData>>>;

}  // namespace tulk::show
