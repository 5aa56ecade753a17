// One input file of tulk-map and where its result goes, and the filters
// that run over all of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corelib/swc-data.hh"

namespace tulk::map {

struct JobData {
  // The file's nodes (par_id the parent's position) and root names; filled
  // when the file is read.
  swc_data data;
  std::string input;   // the path as given
  std::string output;  // the path to write; empty: standard output
};

// A step over the whole job list; 0 for success.
using Filter = std::function<int(std::vector<JobData>&)>;

}  // namespace tulk::map
