// Text dumps of deltas and the per-commit statistics they start with.
//
// delta_traits<T>::dump(d, os, verbose, first) (declared in model.hh)
// writes the summary line, then, when verbose is not 0, the delta's
// contents with its new nodes numbered from first (the commit's nid0), and
// ends with a line feed. The text never depends on a locale: numbers always
// print with '.' and without grouping, whatever os or the global locale
// say. A dump never fails on its own (a malformed delta is shown as far as
// it goes); stream errors stay the stream's.
//
// Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "corelib/model.hh"

namespace tulk {

// The statistics of one delta: a score and 17 counters in six groups, of
// which only the delta's own kind's group is set:
//   [0..4]   add_edge_: 1, ends on an existing node, ends on a place on a
//            link, new ends, node entries
//   [5..8]   add_prop_: 1, link names a node, link is a place on a link,
//            link is zero
//   [9]      chg_prop_: 1
//   [10]     add_patch_: 1
//   [11..14] del_patch_: 1, property entries, removed end nodes, removed
//            links
//   [15..16] proofread_: 1, node entries
// The proofreading resets set nothing.
struct delta_summary {
  double score = 0;
  std::array<unsigned, 17> counters{};

  friend bool operator==(const delta_summary&, const delta_summary&) = default;
};

delta_summary summarize(const delta<add_edge_>& d);
delta_summary summarize(const delta<add_prop_>& d);
delta_summary summarize(const delta<chg_prop_>& d);
delta_summary summarize(const delta<add_patch_>& d);
delta_summary summarize(const delta<del_patch_>& d);
delta_summary summarize(const delta<proofread_>& d);
delta_summary summarize(const delta<reset_proofread_0_>& d);
delta_summary summarize(const delta<reset_proofread_>& d);

// "stats: <score, 2 decimals> a a a a a; b b b b; c; d; e e e e; f f",
// without a line feed.
std::string summary_line(const delta_summary& s);

// Debugging aid: one debug line "ser stack:" and the n pointer-sized words
// at p in lower-case hex, byte by byte in memory order, a blank before every
// four bytes.
void dump_stack_(void** p, std::size_t n);

}  // namespace tulk
