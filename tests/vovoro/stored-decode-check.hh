// The serializer's reading of a stored commit record, to hold the replay's
// straight reader (vovoro/model-stored-decode.hh) against: the header and
// the delta of its kind, and comparisons of what both read. Shared by the
// reader's test and its fuzz target.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "vovoro/model-stored-decode.hh"

namespace stored_check {

using tulk::vovoro_PRIV::stored_deltas;

// What the ordinary path makes of the bytes: the header and the delta of its
// kind, or false (also for a kind it refuses by name).
inline bool serializer_decode(const std::string& bytes, tulk::commit_info& info, stored_deltas& deltas) {
  tulk::span_streambuf sb(std::span<const char>(bytes.data(), bytes.size()));
  if (!info.load(sb)) return false;
  const auto kind = static_cast<unsigned>(info.type);
  if (kind < 1025 || kind > 1032) return false;
  bool ok = false;
  tulk::delta_variant::do_select(info.type, [&](auto tag) {
    using T = decltype(tag);
    ok = tulk::delta_traits<T>::load(std::get<tulk::delta<T>>(deltas), sb);
  });
  return ok;
}

// The header but its author, which the reader leaves out.
inline bool same_header(const tulk::commit_info& a, const tulk::commit_info& b) {
  return a.id == b.id && a.when == b.when && a.nid0 == b.nid0 && a.type == b.type;
}

inline bool same_delta(const tulk::commit_info& info, const stored_deltas& a, const stored_deltas& b) {
  bool same = false;
  tulk::delta_variant::do_select(info.type, [&](auto tag) {
    using T = decltype(tag);
    same = std::get<tulk::delta<T>>(a) == std::get<tulk::delta<T>>(b);
  });
  return same;
}

}  // namespace stored_check
