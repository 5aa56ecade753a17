// The conversion engine's state as the work folder's "state" file gives
// it: the header (sizes, sample format, cube size, resolution, downsample
// factors, slices), the replayed log (jobs needed and uploaded, the upload
// token, the versions of the uploaded volumes) and the work lists built
// from them. The engine's run itself builds on this class.
//
// "state": lines "key value\n" of at most 1023 bytes; the header lines
// sizes/spp/bps/cubesizes/resolution/downsample/file, then log records
// appended by write_log. While an engine lives it holds an exclusive
// record lock on the file, so two processes never share a work folder.
//
// Threads: load_state and write_log run on the engine's main thread.
// Errors are std::runtime_error with the user's message.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert/args.hh"
#include "convert/downsample.hh"
#include "convert/job-id.hh"

namespace tulk::convert {

struct slice_entry {
  std::string name;
  std::uint32_t dir = 0;
  std::filesystem::path tiled_path;  // empty: no tiled copy
};

// A job's state: 0 needed, 2 uploaded; flag: seen ready before needed.
struct job_entry {
  int state = 0;
  bool flag = false;
};

class conversion_helper {
 public:
  conversion_helper(std::optional<std::filesystem::path> tiled_dir, unsigned jobs, ServerArgs server);
  ~conversion_helper();
  conversion_helper(const conversion_helper&) = delete;
  conversion_helper& operator=(const conversion_helper&) = delete;

  void set_encoder_options(cube_enc_opts opts) { _enc = std::move(opts); }

  // Reads "state" of the work folder and locks it; replays the log, loads
  // the downsample cache and fills the slice queue.
  void load_state(const std::filesystem::path& workdir);

  // Appends one record: fmt holds one "%s" or "%lu" for value; flushed,
  // and synced to disk when sync is set.
  template <bool sync, class V>
  void write_log(const char* fmt, const V& value);

  // The tiled copy's path of a slice file (directory dir).
  std::filesystem::path get_tiled_path(const std::filesystem::path& path, std::uint32_t dir) const;

  // What load_state read (public for the engine and the tests).
  std::filesystem::path workdir;
  std::uint32_t nx = 0, ny = 0, nz = 0;
  std::uint16_t spp = 0, bps = 0;
  std::uint32_t cx = 0, cy = 0, cz = 0;
  std::uint32_t dsx = 0, dsy = 0, dsz = 0;
  std::uint32_t dnx = 0, dny = 0, dnz = 0;
  std::array<double, 3> resolution{0, 0, 0};
  std::vector<slice_entry> slices;
  std::shared_ptr<dshelper> accumulator;
  std::string token;
  std::uint64_t mip_version = 0, avg_version = 0;
  std::unordered_map<job_id, job_entry, job_id_hash> jobs_table;
  std::deque<job_id> needed;
  std::deque<std::uint32_t> slice_queue;
  std::map<std::uint32_t, unsigned> slice_table;  // slice -> pending work
  unsigned sweep_limit = 3;
  std::chrono::steady_clock::time_point start_time;
  std::string plugin;

 private:
  struct state_lock;
  void read_line(const std::string& key, const std::string& value, unsigned& seen);
  void append_record(const std::string& record, bool sync);
  // The engine's neighbour suggestions of a needed job; they come with the
  // engine's run.
  void add_suggested(const job_id&) {}

  std::optional<std::filesystem::path> _tiled_dir;
  unsigned _jobs;
  ServerArgs _server;
  cube_enc_opts _enc;
  std::FILE* _state = nullptr;
  std::shared_ptr<state_lock> _lock;
};

template <bool sync, class V>
void conversion_helper::write_log(const char* fmt, const V& value) {
  std::string f = fmt;
  std::ostringstream v;
  v << value;
  const auto at = f.find('%');
  const auto len = f.compare(at, 3, "%lu") == 0 ? 3 : 2;
  f.replace(at, len, v.str());
  append_record(f, sync);
}

// The resumable run's hook for a plugin named in the log; does nothing.
void resume_conversion_plugin(const std::filesystem::path& workdir, unsigned jobs, std::uint64_t budget,
                              ServerArgs&& server);

}  // namespace tulk::convert
