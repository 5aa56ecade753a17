/*
 * Stores a node's links, the first ones in the node itself and later ones in a vector, which gets
 * a hash index once it is long. link_add appends without looking, so duplicates are kept out by
 * link_ins, which searches first. Returned pointers and references point into this storage, and
 * adding a link can move the vector and invalidate them.
 */
#include "show/node-data.hh"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tulk::show {

void NodeData::note_other(LinkData& l, const NodeData& to) noexcept {
  constexpr std::intptr_t step = alignof(NodeData);
  const std::intptr_t d = reinterpret_cast<std::intptr_t>(&to) - reinterpret_cast<std::intptr_t>(this);
  const bool fits = d % step == 0 && d / step >= std::numeric_limits<std::int32_t>::min() &&
                    d / step <= std::numeric_limits<std::int32_t>::max();
  // A link from a node to itself has distance 0 and so also reads as unknown.
  l._to = fits ? static_cast<std::int32_t>(d / step) : 0;
}

const LinkData* NodeData::find_link(std::int64_t other) const noexcept {
  for (std::uint64_t i = 0; i < _ninline; ++i)
    if (_inline[i].id == other) return &_inline[i];
  if (!_more) return nullptr;
  const std::vector<LinkData>& links = _more->links;
  // The index holds positions, not pointers, so it stays valid when the vector grows.
  if (const auto& index = _more->index) {
    const auto it = index->at.find(other);
    return it == index->at.end() ? nullptr : &links[it->second];
  }
  const auto it = std::find_if(links.begin(), links.end(), [other](const LinkData& l) { return l.id == other; });
  return it == links.end() ? nullptr : &*it;
}

LinkData* NodeData::find_link(std::int64_t other) noexcept {
  return const_cast<LinkData*>(static_cast<const NodeData&>(*this).find_link(other));
}

std::pair<LinkData*, bool> NodeData::link_ins(std::int64_t other) {
  if (LinkData* had = find_link(other)) return {had, false};
  return {&link_add(other), true};
}

LinkData& NodeData::link_add(std::int64_t other) {
  if (_ninline < INLINE && !_more) {
    LinkData& added = _inline[_ninline++];
    added = LinkData{};
    return added;
  }
  if (!_more) _more = std::make_unique<MoreLinks>();
  std::vector<LinkData>& links = _more->links;
  auto& index = _more->index;
  // True when the 33rd link enters the vector: the 32 already there are indexed first, the new one
  // below.
  if (!index && links.size() >= SCANNED) {
    auto made = std::make_unique<LinkIndex>();
    made->at.reserve(2 * links.size());
    // The first of equal ids wins, as a scan finds it.
    for (std::size_t i = 0; i < links.size(); ++i) made->at.emplace(links[i].id, i);
    // Installed only when complete, so an exception while filling leaves no partial index.
    index = std::move(made);
  }
  LinkData& added = links.emplace_back();
  if (index) {
    try {
      index->at.emplace(other, links.size() - 1);
    } catch (...) {
      links.pop_back();  // no link the index does not know
      throw;
    }
  }
  return added;
}

}  // namespace tulk::show
