// The pairwise distance table of SWC files, and the test document that
// draws the alignments of built-in tree pairs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tulk::brief {

// Reads and flattens every file (resampled with step), then writes the
// header "I\tJ\tScore\tMatch\tNoMatch" and one row per unordered pair of
// files, each file with itself included, to out; progress lines to err.
// The files are taken by decreasing entry count, equal counts in argument
// order; I and J are positions among the arguments. Throws before any
// output when a file cannot be read or flattened or its table would not
// fit in memory.
void dist_impl(const std::vector<std::string>& files, double step, std::ostream& out, std::ostream& err);

// The LaTeX/TikZ document of the nineteen built-in pairs on out, a dump of
// their flattened trees on stderr.
void dist_impl_test(std::ostream& out);

}  // namespace tulk::brief
