// Normalisation of deltas before they are submitted, and the small rules it
// shares with the server's checks: the normal form of a link, empty entries,
// property texts and the order of property keys.
//
// delta_traits<T>::cannolize(d) (declared in model.hh) puts d into normal
// form and checks what can be checked without the model: 1 when something
// was changed, 0 when d was already normal, -1 when d is invalid (it may
// then be changed in part; discard it). add_patch_ prints the reason of a
// -1 as a debug line. Normalising add_edge_ also writes a fixed mark into
// bit 0 of the inner entries' coordinates; the mark never changes the
// result, and a second normalisation leaves it as it is.
//
// Everything here is stateless: distinct deltas may be normalised on
// distinct threads; a delta must not be read while it is normalised.
#pragma once

#include <array>
#include <string_view>

#include "corelib/model.hh"

namespace tulk {

// node = the larger id, node2 = the smaller; a link from a node to itself
// becomes (node, 0).
constexpr link_id normal_link(link_id l) noexcept {
  if (l.node == l.node2) return {l.node, 0};
  return l.node > l.node2 ? l : link_id{l.node2, l.node};
}

// A normal link that names an existing node rather than a place on a link.
constexpr bool names_node(link_id l) noexcept { return l.node != 0 && l.node2 == 0; }

// All three coordinates and the attribute word are 0.
constexpr bool is_empty_entry(const node_attr& a) noexcept {
  return a.ipos[0] == 0 && a.ipos[1] == 0 && a.ipos[2] == 0 && a.misc == 0;
}

// Not empty and not starting with '='.
constexpr bool valid_prop_text(std::string_view text) noexcept { return !text.empty() && text.front() != '='; }

// Orders the keys of two property texts (each up to its first '=' or its
// end): byte by byte as signed 8-bit values, the end of a key counting as
// '='. Negative, 0 or positive like strcmp.
int compare_prop_keys(std::string_view a, std::string_view b) noexcept;

// The mark that normalisation spreads over the inner entries of add_edge_
// deltas, two bits per entry, most significant pair of each byte first.
inline constexpr std::array<unsigned char, 8> delta_mark_text = {'T', 'u', 'l', 'k', 'M', 'a', 'r', 'k'};

}  // namespace tulk
