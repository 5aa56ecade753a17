#include "show/node-data.hh"

namespace tulk::show {

LinkData* NodeData::find_link(std::int64_t other) noexcept {
  for (std::uint64_t i = 0; i < _nlinks; ++i)
    if (link(i).id == other) return &link(i);
  return nullptr;
}

std::pair<LinkData*, bool> NodeData::link_ins(std::int64_t other) {
  if (LinkData* had = find_link(other)) return {had, false};
  LinkData* added;
  if (_nlinks < INLINE) {
    added = &_inline[_nlinks];
    *added = LinkData{};
  } else {
    added = &_more.emplace_back();
  }
  ++_nlinks;
  return {added, true};
}

}  // namespace tulk::show
