// tulk-map's command line: the filters in option order, the output
// pattern, the jobs, and the help and version texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "map/job.hh"

namespace tulk::map {

struct options {
  std::vector<Filter> filters;
  std::optional<std::string> pattern;
  std::vector<JobData> jobs;  // one per file argument, output names set
};

// Parses argv with getopt_long; the numbers of --decimate are read by the
// C library in its current locale. Throws tulk::reported_error for a bad
// option or argument, a missing file argument, a pattern that gives no
// name, or no filter at all. --help and --version print their text on
// stdout and return false at once, the options before them checked.
bool parse_options(int argc, char** argv, options& out);

}  // namespace tulk::map
