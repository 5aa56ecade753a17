/*
 * Renders deltas as text: summarize reduces one to a score and counters, summary_line formats
 * them, and dump_impl supplies the body for verbose output. dump_with frames every dump, building
 * the text in a private stream before a single write to the caller's. Deltas are read as they
 * stand, without being normalised or checked, so the bodies have to cope with short node lists and
 * unordered links.
 */
#include "corelib/delta-dump.hh"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <locale>
#include <ostream>
#include <sstream>
#include <unordered_map>

#include "corelib/delta-norm.hh"
#include "corelib/print.hh"

namespace tulk {
namespace {

// Where each kind's group starts in counters. These are the running sums of group_size in
// summary_line (5, 4, 1, 1, 4, 2), so the two must change together.
constexpr std::size_t group_edge = 0, group_prop = 5, group_chg = 9, group_patch = 10, group_del = 11,
                      group_proofread = 15;

unsigned count(std::size_t n) { return static_cast<unsigned>(n); }

// A link as an end of add_edge_ or as the target of add_prop_.
enum class end_kind { fresh, node, place };
// The zero test comes first: a link whose node is 0 counts as fresh whatever its node2 holds.
end_kind classify(link_id l) {
  if (l.node == 0) return end_kind::fresh;
  return names_node(l) ? end_kind::node : end_kind::place;
}

// Removed end nodes a and links b of a del_patch_ chain: a doubled id at
// an end removes that end node.
std::pair<unsigned, unsigned> removed_ends_and_links(const std::vector<node_id>& nodes) {
  const std::size_t n = nodes.size();
  if (n == 0) return {0, 0};
  if (n == 1) return {1, 0};
  // One node written twice is that node alone.
  if (n == 2) return nodes[0] == nodes[1] ? std::pair{1u, 0u} : std::pair{0u, 1u};
  // From three entries on, {7, 7, 8, 9} gives s = 1, e = 0: one removed end and 0 + 4 - 0 - 2 = 2
  // links, 7-8 and 8-9. The smallest case, {7, 7, 7}, gives 0 links, so the unsigned sum does not
  // wrap.
  const unsigned s = nodes[0] == nodes[1] ? 1 : 0;
  const unsigned e = nodes[n - 1] == nodes[n - 2] ? 1 : 0;
  return {s + e, (1 - s) + count(n) - e - 2};
}

// The new id that `next` stands for, moving it on.
node_id take(node_id& next) {
  const node_id id = next;
  next = static_cast<std::uint32_t>(next) + 1;
  return id;
}

// Gives a plain integer for arithmetic and for printing.
std::uint32_t num(node_id id) { return id; }

// Writes the dump of d (summary, body when verbose, line feed) to os in one
// piece, formatted in the classic locale.
template <class D, class Body>
std::ostream& dump_with(std::ostream& os, const D& d, unsigned verbose, Body&& body) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << summary_line(summarize(d));
  if (verbose) body(text);
  text << '\n';
  const std::string s = std::move(text).str();
  // An unformatted write, so a width, fill or number base set on os does not alter the text.
  return os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

template <class Props>
void dump_removed_props(std::ostream& os, const Props& props) {
  os << "\nprops:";
  for (const auto& [id, text] : props) os << "\n  - -" << num(id) << '/' << text;
}

}  // namespace

delta_summary summarize(const delta<add_edge_>& d) {
  delta_summary s;
  s.counters[group_edge] = 1;
  // Each end raises exactly one counter, so the three add up to 2. An existing node on the left, a
  // zero link on the right and 10 entries give 1 1 0 1 10 and a score of 4.33.
  for (const link_id l : {d.left, d.right}) {
    switch (classify(l)) {
      case end_kind::node: ++s.counters[group_edge + 1]; break;
      case end_kind::place: ++s.counters[group_edge + 2]; break;
      case end_kind::fresh: ++s.counters[group_edge + 3]; break;
    }
  }
  s.counters[group_edge + 4] = count(d.nodes.size());
  s.score = 0.433 * static_cast<double>(d.nodes.size());
  return s;
}

delta_summary summarize(const delta<add_prop_>& d) {
  delta_summary s;
  s.counters[group_prop] = 1;
  s.counters[group_prop + 1] = names_node(d.link);
  // A link with only node2 set raises neither this counter nor the next.
  s.counters[group_prop + 2] = d.link.node != 0 && d.link.node2 != 0;
  s.counters[group_prop + 3] = d.link.node == 0 && d.link.node2 == 0;
  s.score = 2.82;
  return s;
}

delta_summary summarize(const delta<chg_prop_>&) {
  delta_summary s;
  s.counters[group_chg] = 1;
  return s;
}

delta_summary summarize(const delta<add_patch_>&) {
  delta_summary s;
  s.counters[group_patch] = 1;
  return s;
}

delta_summary summarize(const delta<del_patch_>& d) {
  delta_summary s;
  const auto [a, b] = removed_ends_and_links(d.nodes);
  s.counters[group_del] = 1;
  s.counters[group_del + 1] = count(d.props.size());
  s.counters[group_del + 2] = a;
  s.counters[group_del + 3] = b;
  // Only links score; removing a lone node leaves 0.
  s.score = 0.696 * b;
  return s;
}

delta_summary summarize(const delta<proofread_>& d) {
  delta_summary s;
  s.counters[group_proofread] = 1;
  s.counters[group_proofread + 1] = count(d.nodes.size());
  s.score = 0.145 * static_cast<double>(d.nodes.size());
  return s;
}

delta_summary summarize(const delta<reset_proofread_0_>&) { return {}; }
delta_summary summarize(const delta<reset_proofread_>&) { return {}; }

std::string summary_line(const delta_summary& s) {
  // Counters per group, and the text before each group.
  static constexpr std::size_t group_size[] = {5, 4, 1, 1, 4, 2};
  // Sized for the longest finite score: 7 characters of label, 313 of score with sign and
  // decimals, 17 counters of a blank and ten digits (187) and 5 semicolons make 512. put checks no
  // bounds, so more text or counters need a larger buffer.
  char buf[512];
  char* p = buf;
  const auto put = [&](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  put("stats: ");
  p = std::to_chars(p, buf + 350, s.score, std::chars_format::fixed, 2).ptr;
  // c runs on through all the groups while i restarts in each. An empty summary reads "stats: 0.00
  // 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0".
  std::size_t c = 0;
  for (std::size_t g = 0; g < std::size(group_size); ++g) {
    if (g) put(";");
    for (std::size_t i = 0; i < group_size[g]; ++i, ++c) {
      put(" ");
      p = std::to_chars(p, buf + sizeof buf, s.counters[c]).ptr;
    }
  }
  return std::string(buf, p);
}

// New ids run left end, inner nodes, right end. With first = 100, two fresh ends and four entries,
// left is +100, the inner nodes +101 and +102, and right +103. An end that has a link uses no
// number.
std::ostream& dump_impl(const delta<add_edge_>& d, std::ostream& os, unsigned verbose, node_id first) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    const std::size_t n = d.nodes.size();
    node_id next = first;
    o << "\nleft: ";
    if (d.left.node != 0)
      o << d.left;
    else
      o << '+' << take(next);
    if (n >= 1) o << ' ' << d.nodes.front();
    // The right end is printed before the inner nodes but numbered after them, so its id skips n -
    // 2 places instead of being taken from next.
    o << "\nright: ";
    if (d.right.node != 0)
      o << d.right;
    else
      o << '+' << node_id(num(next) + static_cast<std::uint32_t>(n >= 2 ? n - 2 : 0));
    if (n >= 2) o << ' ' << d.nodes.back();
    o << "\nnodes:";
    // Written as i + 1 < n because n - 1 would wrap for an empty list.
    for (std::size_t i = 1; i + 1 < n; ++i)
      o << "\n  - +" << node_id(num(next) + static_cast<std::uint32_t>(i - 1)) << ' ' << d.nodes[i];
  });
}

std::ostream& dump_impl(const delta<add_prop_>& d, std::ostream& os, unsigned verbose, node_id first) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    o << "\nlink: ";
    if (d.link.node != 0)
      o << d.link;
    else
      o << '+' << first;
    o << "\nnode: " << d.node << "\nprop: " << d.prop;
  });
}

std::ostream& dump_impl(const delta<chg_prop_>& d, std::ostream& os, unsigned verbose, node_id) {
  return dump_with(os, d, verbose, [&](std::ostream& o) { o << "\nnode: " << num(d.node) << "\nprop: " << d.prop; });
}

std::ostream& dump_impl(const delta<add_patch_>& d, std::ostream& os, unsigned verbose, node_id first) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    o << "\nlinks:";
    // A lookup table, since links may be out of order here. try_emplace keeps the first link when
    // an index occurs twice.
    std::unordered_map<std::uint32_t, link_id> link_of;
    for (const auto& [j, l] : d.links) {
      o << "\n  - " << j << '/' << l;
      link_of.try_emplace(j, l);
    }
    o << "\nprops:";
    // The number after '+' is the property's stored index, not an id counted from first; in a
    // normalised patch it is a 1-based position in nodes or the log placeholder.
    for (const auto& [j, text] : d.props) o << "\n  - +" << j << '/' << text;
    o << "\nnodes:";
    node_id next = first;
    for (std::size_t j = 1; j <= d.nodes.size(); ++j) {
      const auto& [entry, parent] = d.nodes[j - 1];
      o << "\n  - ";
      const auto it = link_of.find(static_cast<std::uint32_t>(j));
      // An entry with a link shows that link and leaves next alone: with first = 50 and a link on
      // the second of three entries, the others are +50 and +51.
      if (it != link_of.end() && it->second.node != 0)
        o << it->second;
      else
        o << '+' << take(next);
      o << ' ' << entry << '/' << parent;
    }
  });
}

std::ostream& dump_impl(const delta<del_patch_>& d, std::ostream& os, unsigned verbose, node_id) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    dump_removed_props(o, d.props);
    o << "\nnodes:";
    // A doubled end id is listed twice, as stored; only the summary interprets it.
    for (const node_id id : d.nodes) o << "\n  - -" << id;
  });
}

std::ostream& dump_impl(const delta<proofread_>& d, std::ostream& os, unsigned verbose, node_id) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    o << "\nnodes:";
    for (const node_id id : d.nodes) o << "\n  - " << id;
  });
}

std::ostream& dump_impl(const delta<reset_proofread_0_>& d, std::ostream& os, unsigned verbose, node_id) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    o << "\nnodes:";
    for (const node_id id : d.nodes) o << "\n  - " << id;
    dump_removed_props(o, d.props);
  });
}

std::ostream& dump_impl(const delta<reset_proofread_>& d, std::ostream& os, unsigned verbose, node_id) {
  return dump_with(os, d, verbose, [&](std::ostream& o) {
    o << "\nnodes:";
    for (const std::uint32_t w : d.nodes) o << "\n  - @" << w;
    dump_removed_props(o, d.props);
  });
}

void dump_stack_(void** p, std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text = "ser stack:";
  // Unsigned bytes keep the shift and mask within 0 to 15, the valid indexes into hex. All n words
  // at p must be readable.
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n * sizeof(void*); ++i) {
    if (i % 4 == 0) text += ' ';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 15];
  }
  print(text);
}

}  // namespace tulk
