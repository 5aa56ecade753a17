// The conversion engine: the state the work folder's "state" file gives
// (the header: sizes, sample format, cube size, resolution, downsample
// factors, slices; the replayed log: jobs needed and uploaded, the upload
// token, the versions of the uploaded volumes), and the resumable run that
// reads slices tile by tile, encodes the cubes the server asks for (and
// their neighbours), sweeps every slice once (tiled copy, downsample
// accumulator) and uploads cubes, catalog and overview volumes.
//
//   conversion_helper engine(tiled, jobs, std::move(server));
//   engine.set_encoder_options(opts);
//   engine.load_state(workdir);
//   engine.run(budget);          // until done, stopped or failed
//
// "state": lines "key value\n" of at most 1023 bytes; the header lines
// sizes/spp/bps/cubesizes/resolution/downsample/file, then log records
// appended by write_log. While an engine lives it holds an exclusive
// record lock on the file, so two processes never share a work folder.
//
// Threads: every decision, log record and network exchange runs on the
// main loop (_ctx, the thread calling run); `_pool` (--jobs threads)
// encodes cubes, sweeps slices and builds the catalog and the volumes;
// `_pool_io` (3 threads) reads slices for cubes. Pool tasks touch only
// their own job's buffer, their own slice's handle, the tile cache and the
// accumulator, and post their results back to _ctx. A forced stop (SIGTERM,
// a second SIGINT) drops what the pools are doing: encodes, slice reads and
// sweeps give up at their next frame or tile, queued tasks do not start,
// and the run saves the downsample cache and returns; pool work still
// running after a second is left behind and the process ends (status 0)
// once the cache is saved. A dropped cube is not recorded, so the next run
// makes it again. Errors are
// std::runtime_error with the user's message; an error of a pool task or
// of an answer ends the run; network failures end the program (nethelper).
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <unordered_set>

#include "convert/args.hh"
#include "convert/downsample.hh"
#include "convert/job-id.hh"
#include "convert/loadtiff.hh"
#include "convert/nethelper.hh"
#include "convert/tifftiled.hh"
#include "convert/tile-cache.hh"
#include "convert/upload-requests.hh"
#include "corelib/invariant.hh"
#include "corelib/stop-signal.hh"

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

enum class job_state { waiting, loading, ready };

// One cube job of the run.
struct job_st {
  job_state st = job_state::waiting;
  bool suggested = false;
  std::unordered_set<std::uint32_t> todo;  // slices not read yet
  std::vector<std::uint8_t> buffer;        // the cube's voxels, 1 or 2 bytes each
  std::atomic<std::uint64_t> read_us{0};
  std::chrono::steady_clock::time_point t_start{}, t_compress{};
  std::atomic<std::uint32_t> hits{0}, tiles{0};
  std::int64_t encode_ms = 0;
};

// One open slice (or one being swept).
struct file_st {
  std::unique_ptr<Tiff> tif;  // for cube reads, opened on first need
  std::uint32_t zz = 0;
  std::optional<TileReader> reader;
  std::chrono::steady_clock::time_point t_last{}, t_sweep_start{}, t_sweep_done{};
  bool busy = false;        // a cube read runs
  bool busy_sweep = false;  // the sweep runs
  std::atomic<bool> tiled_ready{false};
  std::filesystem::path tiled_path;  // made by the sweep
  std::filesystem::path to_remove;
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

  // The run: tile cache of budget bytes, first pass, stop watcher, the
  // main loop until no work is left (or a forced stop, which drops the
  // pools' work), then the downsample cache saved and the pools joined.
  // Rethrows a failure after the same clean-up. After a forced stop whose
  // pool work does not end within a second, ends the process (status 0)
  // once the cache is saved.
  void run(std::uint64_t budget);
  boost::asio::io_context& context() noexcept { return _ctx; }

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
  int sweep_limit = 3;
  std::chrono::steady_clock::time_point start_time;
  std::string plugin;

 private:
  friend struct engine_probe;  // the scheduling tests
  struct state_lock;
  void read_line(const std::string& key, const std::string& value, unsigned& seen);
  void append_record(const std::string& record, bool sync);

  using clock = std::chrono::steady_clock;
  using job_ptr = std::shared_ptr<job_st>;
  using file_ptr = std::shared_ptr<file_st>;
  struct job_slice {
    job_id id;  // _type 0: none
    std::uint32_t zz = 0;
    file_ptr file;
    job_ptr job;
  };

  // Scheduling (engine-schedule.cc).
  void build_jobs();
  void add_needed(const job_id& id, bool from_log);
  void add_suggested(const job_id& id);
  job_slice find_job_slice(std::deque<job_id>& que);
  file_ptr open_file(std::uint32_t zz, bool sweep);
  void start_read(job_slice& js, const char* tag);
  void upload_cubes();
  void queue_sweep(std::uint32_t zz);
  std::pair<std::uint32_t, file_ptr> find_slice_to_complete();
  void arm_timer();

  // Slices and cubes (engine-slices.cc).
  void handle_slice(const job_id& id, std::uint32_t zz, file_ptr file, job_ptr job, const char* tag);
  template <class T>
  void handle_slice_work(const job_id& id, std::uint32_t zz, file_st& file, job_st& job);
  void handle_slice_done(const job_id& id, std::uint32_t zz, const job_ptr& job, const file_ptr& file);
  void switch_to_tiled(std::uint32_t zz, file_st& file);
  void handle_slice_sweep(std::uint32_t zz, file_ptr file);
  template <class T>
  void handle_slice_sweep_work(std::uint32_t zz, file_st& file);
  void handle_slice_sweep_done(std::uint32_t zz, const file_ptr& file);
  void feed_tiles(std::uint32_t zz, TIFF* tif, std::uint32_t tw, std::uint32_t th);
  void feed(std::uint32_t zz, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const void* d);
  std::vector<std::uint8_t> read_whole(const std::string& path);
  void handle_cube(const job_id& id, job_ptr job);
  void handle_cube_done(const job_id& id, const job_ptr& job, tulk::mem_file file);

  // The server side (engine-upload.cc).
  api_account account() const;
  void upload_catalog();
  void upload_cube(const job_id& id, const job_ptr& job, tulk::mem_file file);
  void poll_pending();
  void upload_downsample();
  void upload_volume(job_id id, tulk::mem_file file, std::uint64_t version);
  void volume_settled();
  void save_cache();

  // True when both pools have no task left within limit; else they keep
  // running (and the caller must end the process).
  bool pools_end_within(std::chrono::milliseconds limit);

  // Work handed to a pool: work() runs there and gives what runs back on
  // _ctx; a failure is rethrown on _ctx. The loop keeps running until
  // every such task has come back.
  void offload(boost::asio::thread_pool& pool, std::function<std::function<void()>()> work);
  bool on_loop() { return _ctx.get_executor().running_in_this_thread(); }

  std::optional<std::filesystem::path> _tiled_dir;
  unsigned _jobs;
  ServerArgs _server;
  cube_enc_opts _enc;
  std::FILE* _state = nullptr;
  std::shared_ptr<state_lock> _lock;
  std::vector<job_id> _replayed_needed;  // suggested once the state is read

  boost::asio::io_context _ctx{1};
  boost::asio::thread_pool _pool;
  boost::asio::thread_pool _pool_io{3};
  boost::asio::steady_timer _timer{_ctx};
  bool _timer_armed = false;
  network_helper _net;
  std::shared_ptr<cache_helper> _cache;
  tulk::stop_signal _stop;
  // Requested by a forced stop: pool work in flight gives up (stop-drop.hh).
  std::stop_source _drop;
  unsigned _in_pools = 0;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _pool_work;

  std::unordered_map<job_id, job_ptr, job_id_hash> _jobs_map;
  std::deque<job_id> _que0, _que1, _que2;
  int _busy_pool = 0, _busy_io = 0;
  std::unordered_map<std::uint32_t, file_ptr> _files;
  std::deque<std::uint32_t>& _sweep_queue = slice_queue;
  std::map<std::uint32_t, unsigned>& _sweep_weight = slice_table;
  int _sweeps = 0;
  std::mutex _read_lock, _tile_lock;
  std::unique_ptr<std::mutex[]> _feed_locks;  // one accumulator feeder per slice at a time
  clock::time_point _t_pending{}, _t_downsample = clock::time_point::min(), _t_cache{};
  std::uint64_t _pending_seq = 0;
  int _volumes_in_flight = 0;
  bool _volumes_again = false;
  bool _final_volumes = false;
};

template <bool sync, class V>
void conversion_helper::write_log(const char* fmt, const V& value) {
  TULK_INVARIANT(_ctx.get_executor().running_in_this_thread());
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
