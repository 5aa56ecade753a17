// The cube builder's private state: requests (LoadPosition), the blocks
// chosen around a position, the load thread's jobs (LoadData), and the
// process-wide cache of blocks being assembled (LoadThreadShared with its
// CubeData records).
//
// Locks: a builder's mtx (requests, counters, stop) before its mtx_out
// (results, parked callback); the cache's mtx (cube states, partial blocks,
// counts) is never held together with either. Jobs belong to the load
// thread; only the downloader callbacks (on the caller's executor) touch a
// job's WaitSlot, under the builder's mtx.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/cube-builder.hh"
#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "corelib/downloader.hh"
#include "corelib/streambuf.hh"

namespace tulk {

// One request: a tiled block (big) or a whole image. Equal requests name
// the same files in the same place: location, offset and count (chan, big
// and cube_size are not compared).
struct LoadPosition {
  std::uint64_t chan = 0;
  bool big = false;
  std::string location;
  std::array<std::uint32_t, 3> offset{};
  std::array<std::uint32_t, 3> cube_size{};
  std::array<std::uint32_t, 3> count{};

  // Cubes of the request: count.x x count.y x count.z.
  std::uint64_t cubes() const noexcept {
    return std::uint64_t{count[0]} * count[1] * count[2];
  }
  bool operator==(const LoadPosition& o) const noexcept {
    return location == o.location && offset == o.offset && count == o.count;
  }
};

// The tiled block around a world position (nullopt: nothing to enter; see
// cube_builder::build).
std::optional<LoadPosition> block_around(std::uint64_t chan, const cube_info& info, const std::array<double, 3>& pos,
                                         bool bigger, const std::array<unsigned, 3>* cur, bool clip);
// The tiled block starting at an offset: per axis the cubes of the n whose
// start lies inside the image.
LoadPosition block_at(std::uint64_t chan, const cube_info& info, const std::array<unsigned, 3>& offset, bool bigger);
// The whole image of an untiled channel.
LoadPosition whole_image(std::uint64_t chan, const cube_info& info);

}  // namespace tulk

template <>
struct std::hash<tulk::LoadPosition> {
  std::size_t operator()(const tulk::LoadPosition& p) const noexcept;
};

namespace tulk {

// A cube of a job's list: its index in CubeData::states and its column, row
// and slice in the block.
struct CubePointer {
  std::uint32_t index, i, j, k;
};

// One block being assembled, shared by the jobs of equal requests.
struct CubeData {
  enum State : std::int32_t { not_loaded = 0, loading = 1, loaded = 2, failed = 3 };

  std::vector<State> states;  // i + count.x (j + count.y k)
  std::string url;
  std::array<std::uint32_t, 3> offset{};
  cube partial;   // under construction
  cube complete;  // finished
  std::uint64_t n_done = 0;
  std::uint64_t n_failed = 0;
};

// The URLs of a block's cubes still in state 0, x fastest, with their
// places. Throws what pattern_subst throws.
void list_block_cubes(const LoadPosition& pos, const std::vector<CubeData::State>& states,
                      std::vector<std::string>& urls, std::vector<CubePointer>& pointers);

// The process-wide cache of blocks (one while any builder lives).
class LoadThreadShared {
 public:
  // The live record of (url, offset, n cubes), or a new one.
  std::shared_ptr<CubeData> getCube(std::string&& url, std::array<unsigned, 3> offset, std::size_t n);
  // Allocates the partial block once; false when that fails.
  bool alloc(CubeData& data, cube_type type, unsigned x, unsigned y, unsigned z);

  // The cube's state before; 0 becomes 1 (this job loads it).
  CubeData::State begin_load(CubeData& data, std::uint32_t c);
  // 1 becomes 2 (ok) or 3; counts the cube finished.
  void end_load(CubeData& data, std::uint32_t c, bool ok);
  // Until the cube leaves state 1.
  void wait_loaded(CubeData& data, std::uint32_t c);
  // A new handle to the partial block (empty when none).
  cube partial(CubeData& data);

  std::vector<std::weak_ptr<CubeData>> cubes;
  std::mutex mtx;
  std::condition_variable cv;
};

// Filled by a downloader callback, under the builder's mtx.
struct WaitSlot {
  bool done = false;
  int progress = 0;
};

class cube_builder_PRIV;

// One job: the request it serves, its block, its list and its downloader.
struct LoadData {
  explicit LoadData(const LoadPosition& p) : pos(p) {}

  // The next downloaded file: {file, index in urls}; {null, >= 0} nothing
  // now (a failed file, or the wait was broken off); {null, -1} the list is
  // over. Blocks on the owner's mtx until the downloader calls back, stop
  // is set or the requests change.
  std::pair<std::unique_ptr<Streambuf>, int> waitForFile(cube_builder_PRIV& owner);

  LoadPosition pos;
  std::shared_ptr<CubeData> cube_data;
  std::vector<std::string> urls;
  std::vector<CubePointer> pointers;
  std::optional<downloader> dl;  // none for an empty list
  std::int32_t wait_state = 0;   // 0 wait next, 1 take, -1 take (all finished), -2 over
  std::shared_ptr<WaitSlot> wait;  // the registered wait, until it is taken
  std::size_t taken = 0;           // results taken from dl
};

class cube_builder_PRIV : public std::enable_shared_from_this<cube_builder_PRIV> {
 public:
  using Output = cube_builder::Output;

  cube_builder_PRIV(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool);
  ~cube_builder_PRIV();
  cube_builder_PRIV(const cube_builder_PRIV&) = delete;
  cube_builder_PRIV& operator=(const cube_builder_PRIV&) = delete;

  // Sets stop and joins the load thread; once.
  void shutdown();

  bool setPositionBig(std::uint64_t chan, const cube_info& info, const std::array<double, 3>& pos, bool bigger,
                      const std::array<unsigned, 3>* cur, bool clip);
  void setPositionBigOffset(std::uint64_t chan, const cube_info& info, const std::array<unsigned, 3>& offset,
                            bool bigger);
  void setPositionSmall(std::uint64_t chan, const cube_info& info);
  // Replaces the pending request of its kind and wakes the load thread.
  void enter(const LoadPosition& pos);
  void cancel();
  bool get_bbox(std::array<unsigned, 6>& box);

  void do_wait(std::unique_ptr<cube_builder::WaitOp> op);
  Output do_get();

  // Decoding one file into its place; throws on every failure.
  static void loadImageBig(LoadThreadShared& shared, cube_loader* loader, const std::string& url, CubeData* data,
                           int i, int j, int k, std::int64_t sx, std::int64_t sy, std::int64_t sz, unsigned nx,
                           unsigned ny, unsigned nz);
  static void loadImageSmall(LoadThreadShared& shared, cube_loader* loader, const std::string& url, CubeData* data);

  // Fields in the order of the design; has_output first.
  std::atomic<std::int32_t> has_output{0};
  std::thread load_thread;
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* pool;
  std::mutex mtx;
  std::condition_variable cv;
  bool stop = false;
  std::unordered_map<int, LoadPosition> requests;  // 1 tiled block, 0 whole image
  std::mutex mtx_out;
  std::vector<Output> outputs_in;
  std::uint32_t read_index = 0;
  std::vector<Output> outputs_out;
  std::int32_t total = 0;
  std::int32_t done = 0;
  std::unique_ptr<cube_builder::WaitOp> op;
  std::int32_t progress = -1;
  bool event_pending = false;
  // The error of an event that found no callback parked, for the next one.
  std::error_code pending_error;
  // Bumped under mtx by every change of requests; a download wait also
  // ends when it moved since the pass began (pass_gen, load thread only).
  std::uint64_t requests_gen = 0;
  std::uint64_t pass_gen = 0;
  LoadThreadShared* shared = nullptr;

 private:
  using Jobs = std::deque<std::unique_ptr<LoadData>>;
  struct Finished;

  void loadCubes();
  void run_passes(Jobs& jobs);
  void start_jobs(Jobs& jobs, std::vector<LoadPosition>& wanted);
  // The front job's step and what follows it; lk holds mtx on entry and exit.
  void step_front(Jobs& jobs, std::unique_lock<std::mutex>& lk);
  // Erases the requests equal to pos and queues their result; lk held.
  // False when none was pending any more.
  bool deliver(const LoadPosition& pos, cube block, bool failed, std::int64_t others_done,
               std::unique_lock<std::mutex>& lk);

  std::unique_ptr<LoadData> setupJobRemoteBig(const LoadPosition& pos);
  std::unique_ptr<LoadData> setupJobRemoteSmall(const LoadPosition& pos);
  bool loadCubeRemoteBig(LoadData* job);
  bool loadCubeRemoteSmall(LoadData* job);
  // One downloaded file of cube p decoded by decode; false when the step
  // found nothing to do.
  template <class Decode>
  bool load_step(LoadData* job, Decode&& decode, bool with_message);
  // The list is over: every cube not loaded fails, loading ones are awaited.
  void finish_block(LoadData* job);

  void notify_progress(std::int64_t a, std::int64_t b);
  void notify_finish(const std::error_code& ec, std::int64_t a, std::int64_t b);
  void post_event(const std::error_code& ec, int progress);
};

// Per mille of a out of b; 1001 when b is 0.
int builder_per_mille(std::int64_t a, std::int64_t b) noexcept;

}  // namespace tulk
