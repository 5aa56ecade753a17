// The run of tulk-map: read every file, run the filters over all of them,
// write every result.
#pragma once

#include <ostream>
#include <vector>

#include "map/job.hh"

namespace tulk::map {

// Throws std::runtime_error "failed to read swc file." when a file cannot
// be read, "failed to run filter" when a filter returns other than 0, and
// the errors of write_output_file. Results without an output name go to
// standard output, one after the other. Jobs written before a failure stay
// written. Returns 0.
int map_impl(std::vector<JobData> jobs, const std::vector<Filter>& filters);

// The node lines of the job, each parent written as its id, then one
// "root" annotation per named node, in node order.
void write_job(std::ostream& os, const JobData& job);

// The filter of --decimate <d>:<h>: every job's nodes by decimate_impl;
// nodes with a root name are kept.
int filter_decimate(double d, double h, std::vector<JobData>& jobs);

}  // namespace tulk::map
