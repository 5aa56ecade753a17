// The conversion engine's decisions on the main loop: the job map and its
// three queues, open slices, sweeps and the scheduling pass.
#include <algorithm>

#include "convert/conversion-helper.hh"
#include "convert/pending-list.hh"
#include "corelib/print.hh"

namespace tulk::convert {

namespace {

// Neighbours (dx, dy, dz, back): 0 keeps, 1 adds, 2 subtracts the cube
// size; back sends the neighbour to que2, else que1. Every insertion goes
// to the front, so the last row is served first.
constexpr int neighbors_reverse[26][4] = {
    {2, 2, 2, 1}, {1, 2, 2, 1}, {0, 2, 2, 1}, {2, 1, 2, 1}, {1, 1, 2, 1}, {0, 1, 2, 1}, {2, 0, 2, 1},
    {1, 0, 2, 1}, {0, 0, 2, 1}, {2, 2, 1, 1}, {1, 2, 1, 1}, {0, 2, 1, 1}, {2, 1, 1, 1}, {2, 0, 1, 1},
    {2, 2, 0, 1}, {1, 2, 0, 1}, {0, 2, 0, 1}, {2, 1, 0, 1}, {2, 0, 0, 1}, {1, 1, 1, 0}, {0, 1, 1, 0},
    {1, 0, 1, 0}, {0, 0, 1, 0}, {1, 1, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}};

// The waits are in nanoseconds: 2.001 seconds between polls, 24 hours between overview uploads and
// 36 hours between cache saves.
constexpr std::int64_t POLL_NS = 2'001'000'000;
constexpr std::int64_t DOWNSAMPLE_NS = 86'400'000'000'000;
constexpr std::int64_t CACHE_SAVE_NS = 129'600'000'000'000;
constexpr std::size_t OPEN_HIGH = 480, OPEN_LOW = 360;

// The sum is made in signed 64 bits, so a step below zero shows as negative instead of wrapping.
// With step 64 and limit 640, origin 0 going down gives -64 and origin 576 going up gives 640;
// both are refused and out keeps its old value.
bool moved(std::int64_t origin, std::uint32_t step, int how, std::uint32_t limit, std::uint32_t& out) {
  std::int64_t v = origin + (how == 1 ? step : how == 2 ? -std::int64_t{step} : 0);
  if (v < 0 || v >= limit) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// The job map from the replayed log: uploaded jobs are ready, needed ones
// wait in que0, then the needed jobs' neighbours in log order.
void conversion_helper::build_jobs() {
  // These entries must be in the map before the needed ids are walked: add_needed returns without
  // queueing when it finds a job ready, so a cube that is already uploaded is not made again.
  for (const auto& [id, e] : jobs_table) {
    if (e.state != 2) continue;
    auto j = std::make_shared<job_st>();
    j->st = job_state::ready;
    j->suggested = e.flag;
    _jobs_map.emplace(id, std::move(j));
  }
  // Only cubes of this image are made; a volume or a stray name in the log
  // is no cube to read.
  const cube_grid grid{nx, ny, nz, cx, cy, cz, spp};
  for (const job_id& id : needed)
    if (id._type == 1 && grid.holds(id)) add_needed(id, true);
    else print("log: no cube to make: ", id.format());
  // Neighbours come after all needed cubes, so a neighbour that is itself needed is already in the
  // map and gets no second place in que1 or que2.
  for (const job_id& id : _replayed_needed)
    if (id._type == 1 && grid.holds(id)) add_suggested(id);
  _replayed_needed.clear();
}

void conversion_helper::add_needed(const job_id& id, bool from_log) {
  auto [it, fresh] = _jobs_map.try_emplace(id);
  if (fresh) it->second = std::make_shared<job_st>();
  job_st& j = *it->second;
  // A job that is already needed stops here, so it is logged and queued once. A suggested job goes
  // on and is promoted to que0; its older entry in que1 or que2 stays behind and is blanked by
  // find_job_slice once the job is ready.
  if (!fresh && !j.suggested) return;
  j.suggested = false;
  if (!from_log) write_log<false>("cube-needed %s\n", id.format());
  if (j.st == job_state::ready) return;
  _que0.push_back(id);
}

void conversion_helper::add_suggested(const job_id& id) {
  for (const auto& row : neighbors_reverse) {
    job_id n = id;
    if (!moved(id.x, cx, row[0], nx, n.x) || !moved(id.y, cy, row[1], ny, n.y) || !moved(id.z, cz, row[2], nz, n.z))
      continue;
    auto [it, fresh] = _jobs_map.try_emplace(n);
    if (!fresh) continue;
    it->second = std::make_shared<job_st>();
    it->second->suggested = true;
    (row[3] ? _que2 : _que1).push_front(n);
  }
}

// Finds the first slice read that can start now, walking the queue in order, and marks the slice
// busy if it is already open. A result without a file means the caller must open the slice; a
// result whose id has type 0 means nothing can start.
conversion_helper::job_slice conversion_helper::find_job_slice(std::deque<job_id>& que) {
  while (!que.empty() && que.front()._type == 0) que.pop_front();
  for (job_id& id : que) {
    if (id._type == 0) continue;
    auto it = _jobs_map.find(id);
    TULK_INVARIANT(it != _jobs_map.end());
    const job_ptr& job = it->second;
    if (job->st == job_state::waiting) {
      // The last cube in z may be cut by the stack: with id.z 64, cz 64 and nz 100, only slices 64
      // to 99 are waited for. The buffer still has the full cube size, and its zeros stand for
      // whatever no slice fills.
      for (std::uint32_t z = id.z; z < id.z + cz && z < nz; ++z) job->todo.insert(z);
      job->st = job_state::loading;
      const std::size_t sample = bps > 8 ? 2 : 1;
      job->buffer.assign(std::size_t{cx} * cy * cz * sample, 0);
    } else if (job->st == job_state::ready) {
      TULK_INVARIANT(job->todo.empty() && "st.todo.empty()");
      // The entry is blanked, not erased, because erasing inside the deque would invalidate the
      // running loop. Blanks that reach the front are popped at the start of a later call.
      id = job_id{};
      continue;
    }
    for (std::uint32_t zz : job->todo) {
      auto f = _files.find(zz);
      if (f == _files.end()) return {id, zz, nullptr, job};
      if (f->second->busy) continue;
      f->second->busy = true;
      return {id, zz, f->second, job};
    }
  }
  return {};
}

conversion_helper::file_ptr conversion_helper::open_file(std::uint32_t zz, bool sweep) {
  if (_files.size() > OPEN_HIGH) {
    std::vector<std::pair<clock::time_point, std::uint32_t>> idle;
    for (const auto& [k, f] : _files)
      if (!f->busy && !f->busy_sweep) idle.emplace_back(f->t_last, k);
    // Latest use comes first, so the longest unused file is at the back. At 481 open files, 121
    // are closed to get down to 360, or fewer if not enough are idle.
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    while (_files.size() > OPEN_LOW && !idle.empty()) {
      _files.erase(idle.back().second);
      idle.pop_back();
    }
  }
  auto f = std::make_shared<file_st>();
  f->zz = zz;
  if (sweep) {
    f->busy_sweep = true;
  } else {
    f->busy = true;
    f->t_last = clock::now();
  }
  // The caller must have found zz absent from the map; a second entry for one slice would split
  // its busy flags.
  const bool ins = _files.emplace(zz, f).second;
  TULK_INVARIANT(ins && "ins");
  return f;
}

void conversion_helper::start_read(job_slice& js, const char* tag) {
  if (!js.file) js.file = open_file(js.zz, false);
  handle_slice(js.id, js.zz, std::move(js.file), std::move(js.job), tag);
}

void conversion_helper::queue_sweep(std::uint32_t zz) {
  auto it = _sweep_weight.find(zz);
  if (it != _sweep_weight.end() && it->second >= 100) _sweep_queue.push_front(zz);
}

std::pair<std::uint32_t, conversion_helper::file_ptr> conversion_helper::find_slice_to_complete() {
  while (!_sweep_queue.empty()) {
    const std::uint32_t zz = _sweep_queue.front();
    _sweep_queue.pop_front();
    // The queue may hold a slice more than once, since queue_sweep pushes without looking. A slice
    // whose weight was erased has been swept, and its leftovers are dropped here.
    if (!_sweep_weight.count(zz)) continue;
    TULK_INVARIANT(zz < nz && "z<this->depth");
    auto f = _files.find(zz);
    if (f == _files.end()) return {zz, nullptr};
    if (f->second->busy_sweep) continue;
    f->second->busy_sweep = true;
    return {zz, f->second};
  }
  // Any number from nz up means that no sweep can start; upload_cubes tests for that.
  return {nz + 10, nullptr};
}

void conversion_helper::arm_timer() {
  if (_timer_armed) return;
  _timer_armed = true;
  _timer.expires_after(std::chrono::seconds(1));
  _timer.async_wait([this](const boost::system::error_code&) {
    _timer_armed = false;
    upload_cubes();
  });
}

void conversion_helper::upload_cubes() {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  const int jobs = static_cast<int>(_jobs);
  // Level 2 starts nothing more. Level 1, tested after the first loop, still serves que0 but skips
  // the periodic work, the sweeps and the suggested cubes.
  if (_stop.level() >= 2) return;
  while (_busy_pool < jobs && _busy_io <= 2) {
    job_slice js = find_job_slice(_que0);
    if (js.id._type == 0) break;
    start_read(js, "que0");
  }
  if (_stop.level() == 1) return;

  const auto now = clock::now();
  const auto since = [&](clock::time_point t) {
    // The most negative start time means "never".
    if (t == clock::time_point::min()) return std::numeric_limits<std::int64_t>::max();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
  };
  // At most one periodic task is taken per pass, the poll first, and the timer is armed only when
  // none is due. Each time stamp is set before its task, so the nested call after the cache save
  // does not save again.
  if (since(_t_pending) >= POLL_NS) {
    _t_pending = now;
    poll_pending();
  } else if (since(_t_downsample) > DOWNSAMPLE_NS) {
    _t_downsample = now;
    upload_downsample();
  } else if (since(_t_cache) > CACHE_SAVE_NS) {
    _t_cache = now;
    save_cache();
    return upload_cubes();
  } else {
    arm_timer();
  }

  while (_busy_pool < jobs && _sweeps < sweep_limit) {
    auto [zz, file] = find_slice_to_complete();
    if (zz >= nz) break;
    if (!file) file = open_file(zz, true);
    handle_slice_sweep(zz, std::move(file));
  }
  // Suggested cubes may use only half of the pool: with 8 jobs, none is started once 4 are busy,
  // which leaves room for needed cubes.
  if (_busy_pool * 2 >= jobs) return;
  while (_busy_io <= 2) {
    job_slice js = find_job_slice(_que1);
    if (js.id._type == 0) break;
    start_read(js, "que1");
    if (_busy_pool * 2 >= jobs) return;
  }
  while (_busy_pool * 2 < jobs && _busy_io <= 2) {
    job_slice js = find_job_slice(_que2);
    if (js.id._type == 0) return;
    start_read(js, "que2");
  }
}

}  // namespace tulk::convert
