// tulk::fix::FixPos: where a position goes once the session's own commit
// is in the model. A plain value of two u32: kind 0 keeps the position
// (only re-anchored), 1 the new node first + value, 2 clears it, 3 the
// existing node value.
#pragma once

#include <cstdint>

namespace tulk::fix {

// A pending fix of a position, carried out by the final application of a
// command's commit.
struct FixPos {
  enum : std::uint32_t { fix_keep = 0, fix_new_node = 1, fix_clear = 2, fix_node = 3 };
  std::uint32_t kind = fix_keep;
  std::uint32_t value = 0;
  friend constexpr bool operator==(const FixPos&, const FixPos&) noexcept = default;
};

}  // namespace tulk::fix
