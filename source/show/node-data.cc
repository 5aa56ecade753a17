#include "show/node-data.hh"

#include <limits>

namespace tulk::show {

void NodeData::note_other(LinkData& l, const NodeData& to) noexcept {
  constexpr std::intptr_t step = alignof(NodeData);
  const std::intptr_t d = reinterpret_cast<std::intptr_t>(&to) - reinterpret_cast<std::intptr_t>(this);
  const bool fits = d % step == 0 && d / step >= std::numeric_limits<std::int32_t>::min() &&
                    d / step <= std::numeric_limits<std::int32_t>::max();
  l._to = fits ? static_cast<std::int32_t>(d / step) : 0;
}

const LinkData* NodeData::find_link(std::int64_t other) const noexcept {
  for (std::uint64_t i = 0, n = link_count(); i < n; ++i)
    if (link(i).id == other) return &link(i);
  return nullptr;
}

LinkData* NodeData::find_link(std::int64_t other) noexcept {
  return const_cast<LinkData*>(static_cast<const NodeData&>(*this).find_link(other));
}

std::pair<LinkData*, bool> NodeData::link_ins(std::int64_t other) {
  if (LinkData* had = find_link(other)) return {had, false};
  LinkData* added;
  if (_ninline < INLINE && !_more) {
    added = &_inline[_ninline++];
    *added = LinkData{};
  } else {
    if (!_more) _more = std::make_unique<std::vector<LinkData>>();
    added = &_more->emplace_back();
  }
  return {added, true};
}

}  // namespace tulk::show
