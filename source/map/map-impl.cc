/*
 * Carries the node lists from reading through the filters to writing. map_impl loads every job
 * before the first filter runs and writes only after the last one succeeded, so a bad input or
 * filter leaves no output behind. Between these steps par_id is an index into the job's nodes;
 * write_job turns it back into an id.
 */
#include "map/map-impl.hh"

#include <iostream>
#include <stdexcept>
#include <string>

#include "corelib/output-file.hh"
#include "map/decimate.hh"

namespace tulk::map {

void write_job(std::ostream& os, const JobData& job) {
  const std::vector<swc_node>& nodes = job.data.nodes;
  swc_output w(os);
  for (const swc_node& n : nodes) {
    swc_node line = n;
    if (line.par_id != par_idx_null) line.par_id = nodes[static_cast<std::size_t>(line.par_id)].id;
    w.node(line);
  }
  if (job.data.root_names.empty()) return;
  for (const swc_node& n : nodes)
    if (const auto name = job.data.root_names.find(n.id); name != job.data.root_names.end())
      w.annot(n.id, ("root=" + name->second).c_str());
}

int filter_decimate(double d, double h, std::vector<JobData>& jobs) {
  for (JobData& job : jobs) {
    swc_data& data = job.data;
    // Left empty, this tells decimate_impl that nothing is pinned.
    std::vector<bool> pinned;
    if (!data.root_names.empty()) {
      pinned.assign(data.nodes.size(), false);
      // id_index must still describe the nodes before decimation here; it is rebuilt below because
      // removals shift positions.
      for (const auto& named : data.root_names)
        if (const auto at = data.id_index.find(named.first); at != data.id_index.end()) pinned[at->second] = true;
    }
    data.nodes = decimate_impl(std::move(data.nodes), d, h, pinned);
    data.id_index.clear();
    for (std::size_t k = 0; k < data.nodes.size(); ++k) data.id_index.emplace(data.nodes[k].id, k);
  }
  return 0;
}

int map_impl(std::vector<JobData> jobs, const std::vector<Filter>& filters) {
  for (JobData& job : jobs) {
    std::string why;
    if (load_swc_file(job.input, job.data, &why) != swc_load_error::none)
      throw std::runtime_error(swc_unreadable_message("failed to read swc file.", why));
  }
  for (const Filter& f : filters)
    if (f(jobs) != 0) throw std::runtime_error("failed to run filter");
  for (const JobData& job : jobs) {
    if (!job.output.empty()) {
      write_output_file(job.output, [&](std::ostream& os) { write_job(os, job); });
      continue;
    }
    // A failed write shows as an exception if the stream is set to throw, otherwise only in its
    // state, which is tested after the flush; both give the same message.
    try {
      write_job(std::cout, job);
      std::cout.flush();
    } catch (const std::ios_base::failure&) {
      throw std::runtime_error("failed to write to standard output");
    }
    if (!std::cout) throw std::runtime_error("failed to write to standard output");
  }
  return 0;
}

}  // namespace tulk::map
