#include "corelib/delta-norm.hh"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "corelib/print.hh"

namespace tulk {

int compare_prop_keys(std::string_view a, std::string_view b) noexcept {
  // Past its end (or at its '='), a key reads as '=' forever.
  auto at = [](std::string_view s, std::size_t i) -> signed char {
    return i < s.size() && s[i] != '=' ? static_cast<signed char>(s[i]) : static_cast<signed char>('=');
  };
  for (std::size_t i = 0;; ++i) {
    const signed char ca = at(a, i), cb = at(b, i);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '=') return 0;
  }
}

namespace {

// Normalises l in place; true when it changed.
bool normalise(link_id& l) {
  const link_id n = normal_link(l);
  if (n == l) return false;
  l = n;
  return true;
}

// Clears the bits a new node may not carry; true when any was set.
bool mask_new(node_attr& a) {
  if ((a.misc & ~misc_new_node_mask) == 0) return false;
  a.misc &= misc_new_node_mask;
  return true;
}

// An entry that stands for the existing node named by its link must be
// empty; any other entry is a new node. True when the entry changed.
bool fix_entry(node_attr& a, link_id l) {
  if (!names_node(l)) return mask_new(a);
  if (is_empty_entry(a)) return false;
  a = node_attr{};
  return true;
}

constexpr bool reserved_coord(std::int32_t c) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  return c == std::numeric_limits<std::int32_t>::max() || c == lo || c == lo + 1;
}

// Sets bit 0 of a coordinate. A code for an infinity or NaN keeps its
// meaning: neither is touched nor produced.
void put_mark_bit(std::int32_t& c, unsigned bit) {
  const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(c) & ~1u) | bit);
  if (!reserved_coord(c) && !reserved_coord(v)) c = v;
}

void write_mark(std::vector<node_attr>& nodes) {
  for (std::size_t k = 0; k + 2 < nodes.size(); ++k) {
    const unsigned byte = delta_mark_text[(k / 4) % delta_mark_text.size()];
    const unsigned pair = (byte >> (6 - 2 * (k % 4))) & 3;
    node_attr& a = nodes[k + 1];
    put_mark_bit(a.ipos[0], k % 4 == 0 ? 0 : 1);
    put_mark_bit(a.ipos[1], pair >> 1);
    put_mark_bit(a.ipos[2], pair & 1);
  }
}

// The property lists of del_patch_ and the proofreading resets: node ids
// ascending from 1, keys strictly ascending per node, texts valid.
template <class Props>
int check_sorted_props(const Props& props) {
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& [node, text] = props[i];
    if (!valid_prop_text(text)) return -1;
    if (i == 0) {
      if (node == 0) return -1;
      continue;
    }
    const auto& [prev_node, prev_text] = props[i - 1];
    if (node < prev_node) return -1;
    if (node == prev_node && compare_prop_keys(prev_text, text) >= 0) return -1;
  }
  return 0;
}

int refuse_patch(const char* why) {
  print(why);
  return -1;
}

constexpr std::uint32_t log_index = 0xffffffff;

}  // namespace

int cannolize_impl(delta<add_edge_>& d) {
  if (d.nodes.size() < 2) return -1;
  bool changed = normalise(d.left);
  changed |= normalise(d.right);
  changed |= fix_entry(d.nodes.front(), d.left);
  changed |= fix_entry(d.nodes.back(), d.right);
  for (std::size_t i = 1; i + 1 < d.nodes.size(); ++i) changed |= mask_new(d.nodes[i]);
  write_mark(d.nodes);
  return changed ? 1 : 0;
}

int cannolize_impl(delta<add_prop_>& d) {
  bool changed = normalise(d.link);
  changed |= fix_entry(d.node, d.link);
  if (!valid_prop_text(d.prop)) return -1;
  return changed ? 1 : 0;
}

int cannolize_impl(delta<chg_prop_>& d) {
  if (d.node == 0 || !valid_prop_text(d.prop)) return -1;
  return 0;
}

int cannolize_impl(delta<add_patch_>& d) {
  if (d.nodes.empty() && d.props.empty()) return refuse_patch("empty patch");
  bool changed = false;
  std::size_t next_link = 0;
  for (std::size_t j = 1; j <= d.nodes.size(); ++j) {
    auto& [entry, parent] = d.nodes[j - 1];
    if (parent > j - 1) return refuse_patch("undefined parent");
    if (next_link < d.links.size() && d.links[next_link].first < j) return refuse_patch("unordered links");
    if (next_link < d.links.size() && d.links[next_link].first == j) {
      link_id& l = d.links[next_link++].second;
      changed |= normalise(l);
      if (l.node == 0) return refuse_patch("invalid link");
      changed |= fix_entry(entry, l);
    } else {
      changed |= mask_new(entry);
    }
  }
  if (next_link < d.links.size()) return refuse_patch("unused links");

  for (std::size_t i = 0; i < d.props.size(); ++i) {
    const auto& [g, text] = d.props[i];
    if (i > 0) {
      const auto& [prev_g, prev_text] = d.props[i - 1];
      if (g < prev_g || (g == prev_g && compare_prop_keys(prev_text, text) >= 0))
        return refuse_patch("unordered props");
    }
    if (g == log_index) {
      for (std::size_t k = i; k < d.props.size(); ++k) {
        if (d.props[k].first != log_index) return refuse_patch("invalid placeholder id");
        if (!valid_prop_text(d.props[k].second)) return refuse_patch("invalid log");
      }
      break;
    }
    if (g == 0 || g > d.nodes.size()) return refuse_patch("invalid id");
    if (!valid_prop_text(text)) return refuse_patch("invalid key");
  }
  return changed ? 1 : 0;
}

int cannolize_impl(delta<del_patch_>& d) { return check_sorted_props(d.props); }
int cannolize_impl(delta<proofread_>&) { return 0; }
int cannolize_impl(delta<reset_proofread_0_>& d) { return check_sorted_props(d.props); }
int cannolize_impl(delta<reset_proofread_>& d) { return check_sorted_props(d.props); }

}  // namespace tulk
