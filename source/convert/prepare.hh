// Preparation of a conversion's work folder: one scan over every slice
// (sizes and sample format, the downsample factors, a random band of rows
// of each slice sampled into the downsample accumulator by `jobs` worker
// threads), the cube size, then the files "downsample" and "state" and a
// summary on standard error.
//
// Threads: the scan runs on the caller's thread and feeds a bounded
// schedule (at most twice as many pending slices as workers) under the
// helper's mutex; the workers' first error stops the scan and is thrown
// from scan_files once every worker has been joined. Errors are
// std::runtime_error with the user's message.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/args.hh"
#include "convert/downsample.hh"

namespace tulk::convert {

// Factors that keep the downsampled volume below 0x28000001 for
// dnx * dny * (dnx + dny), refining the axis of the finest voxel size.
std::array<std::uint32_t, 3> guess_downsample(std::uint32_t nx, std::uint32_t ny, const std::array<double, 3>& res);

// The cube size of a volume: at most 0x1000000 voxels, x and y multiples
// of 8, split along the axis of the largest physical extent.
std::array<std::uint32_t, 3> auto_cube_size(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                            const std::array<double, 3>& res);

class prepare_helper {
 public:
  std::uint32_t nx = 0, ny = 0, nz = 0;
  std::uint16_t spp = 0, bps = 0;
  std::vector<std::pair<std::string, std::uint32_t>> schedule;
  std::shared_ptr<dshelper> accumulator;
  std::uint32_t cx = 0, cy = 0, cz = 0;
  std::uint32_t dsx = 0, dsy = 0, dsz = 0;
  std::uint32_t dnx = 0, dny = 0, dnz = 0;

  void scan_files(const std::vector<std::string>& files, double rx, double ry, double rz, unsigned jobs,
                  double ratio);
  void write_state(const std::filesystem::path& workdir, double rx, double ry, double rz);
  void print_info(double rx, double ry, double rz, std::ostream& os) const;

  // Queues slice z = schedule.size() for the workers; waits while more
  // than 2 * workers slices are pending.
  void sched_downsample(const std::string& name, std::uint32_t dir, unsigned workers);
  // The body of one worker thread.
  template <class T>
  void downsample(double ratio);

 private:
  // Keeps a worker's first error; the scan stops at its next slice.
  void fail(std::exception_ptr e);
  // Wakes and joins the workers; rethrows their first error.
  void finish_workers();
  template <class T>
  void sample_slice(std::uint32_t z, const std::string& name, std::uint32_t dir, double ratio, std::uint32_t r);
  void scan_file(const std::string& name, std::size_t index, const std::array<double, 3>& res, unsigned jobs,
                 double ratio);
  void first_slice(const std::array<double, 3>& res, unsigned jobs, double ratio);

  std::mutex _mu;
  std::condition_variable _work;   // a slice was scheduled, or scheduling ended
  std::condition_variable _taken;  // a worker took a slice
  bool _finished = false;
  std::size_t _consumed = 0;
  std::exception_ptr _error;
  std::vector<std::thread> _workers;
};

// The plugin's preparation hook (prepare_conversion is in conversion.hh);
// does nothing in this system.
void prepare_conversion_plugin(SplitArgs& args, const std::filesystem::path& workdir, unsigned jobs,
                               std::uint64_t budget);

}  // namespace tulk::convert
