/*
 * Normalises a delta in place, serialises it to a string buffer and copies those bytes into a new
 * in-memory file. The template body is visible only here, so another delta kind needs its own
 * instantiation below.
 */
#include "corelib/delta-body.hh"

#include <algorithm>
#include <span>
#include <sstream>
#include <string_view>

#include "corelib/print.hh"

namespace tulk {

template <class T>
mem_file encode_delta(delta<T>& d) {
  // Only a negative result is a failure; cannolize_impl returns 1 when it changed the delta.
  if (delta_traits<T>::cannolize(d) < 0) report("invalid delta: ", to_string(T::value));
  std::stringbuf sb;
  if (!delta_traits<T>::save(d, sb)) report("failed to save delta");
  mutable_mem_file out(true);
  const std::string_view bytes = sb.view();
  // The mapped tail may be shorter than what remains, hence the piecewise copy.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::span<char> room = out.map_tail();
    const std::size_t k = std::min(room.size(), bytes.size() - done);
    bytes.copy(room.data(), k, done);
    out.add_tail(k);
    done += k;
  }
  return mem_file(std::move(out));
}

template mem_file encode_delta(delta<add_edge_>&);
template mem_file encode_delta(delta<add_prop_>&);
template mem_file encode_delta(delta<chg_prop_>&);
template mem_file encode_delta(delta<add_patch_>&);
template mem_file encode_delta(delta<del_patch_>&);
template mem_file encode_delta(delta<proofread_>&);
template mem_file encode_delta(delta<reset_proofread_0_>&);
template mem_file encode_delta(delta<reset_proofread_>&);

}  // namespace tulk
