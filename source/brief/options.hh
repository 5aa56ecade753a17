// tulk-brief's command line: the options, the file arguments and the
// help and version texts.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tulk::brief {

struct options {
  double radius = 0;                 // > 0: the sparsity mode
  std::optional<std::string> reference;  // the F1 mode's reference file
  bool dist = false;                 // the distance table
  bool dist_test = false;            // ... or its test document instead
  double step = std::numeric_limits<double>::infinity();  // resampling step of the table
  std::vector<std::string> files;
};

// Parses argv with getopt_long. Numbers are read by the C library in its
// current locale. Throws tulk::reported_error for a bad option or argument.
// --help and --version print their text on stdout and return false at
// once, the options before them checked.
bool parse_options(int argc, char** argv, options& out);

}  // namespace tulk::brief
