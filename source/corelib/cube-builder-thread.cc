// The load thread: passes over the pending requests, their jobs and the
// delivery of finished blocks.
#include <ios>
#include <unordered_set>

#include "corelib/detail/cube-builder-priv.hh"
#include "corelib/print.hh"

namespace tulk {

// What the front job's step left, read under the cache lock.
struct cube_builder_PRIV::Finished {
  bool complete = false;
  bool failed = false;
  cube block;
  std::vector<std::uint64_t> done_of;  // finished cubes of every job, queue order
};

void cube_builder_PRIV::loadCubes() {
  print("Load thread started");
  Jobs jobs;
  try {
    run_passes(jobs);
  } catch (const std::exception& e) {
    print("Load thread error, ", e.what());
  }
  jobs.clear();
  print("Load thread finished");
}

void cube_builder_PRIV::run_passes(Jobs& jobs) {
  std::unique_lock lk(mtx);
  for (;;) {
    if (stop) return;
    std::unordered_set<LoadPosition> wanted;
    for (auto& [kind, pos] : requests) wanted.insert(pos);
    pass_gen = requests_gen;
    lk.unlock();

    // Jobs of requests still pending stay in their place; the rest go.
    for (auto it = jobs.begin(); it != jobs.end();) {
      auto w = wanted.find((*it)->pos);
      if (w != wanted.end()) {
        wanted.erase(w);
        ++it;
      } else {
        it = jobs.erase(it);
      }
    }
    std::vector<LoadPosition> fresh(wanted.begin(), wanted.end());
    start_jobs(jobs, fresh);

    if (jobs.empty()) {
      lk.lock();
      cv.wait(lk, [&] { return stop || !requests.empty(); });
      continue;
    }
    step_front(jobs, lk);
  }
}

void cube_builder_PRIV::start_jobs(Jobs& jobs, std::vector<LoadPosition>& wanted) {
  for (const LoadPosition& pos : wanted) {
    if (jobs.size() >= 2) break;
    try {
      jobs.push_back(pos.big ? setupJobRemoteBig(pos) : setupJobRemoteSmall(pos));
    } catch (const std::exception& e) {
      // A request that cannot even be listed (a malformed pattern, a URL the
      // downloader refuses) fails its block; the thread goes on.
      print("Failed to set up job: ", e.what());
      std::unique_lock lk(mtx);
      deliver(pos, cube(), true, 0, lk);
    }
  }
}

void cube_builder_PRIV::step_front(Jobs& jobs, std::unique_lock<std::mutex>& lk) {
  LoadData* front = jobs.front().get();
  const bool did = front->pos.big ? loadCubeRemoteBig(front) : loadCubeRemoteSmall(front);

  Finished f;
  {
    std::lock_guard clk(shared->mtx);
    for (auto& job : jobs) f.done_of.push_back(job->cube_data->n_done);
    CubeData& data = *front->cube_data;
    if (data.n_done == data.states.size()) {
      f.complete = true;
      // A second job of a shared block finds it already moved: both deliver
      // the same finished block.
      if (data.partial) data.complete = std::move(data.partial);
      f.failed = data.n_failed != 0;
      if (!f.failed) f.block = data.complete;
    }
  }

  lk.lock();
  // Cubes finished by queued jobs of still pending requests.
  auto finished_elsewhere = [&](std::size_t from) {
    std::int64_t m = 0;
    for (auto& [kind, pos] : requests)
      for (std::size_t q = from; q < jobs.size(); q++)
        if (jobs[q]->pos == pos) m += static_cast<std::int64_t>(f.done_of[q]);
    return m;
  };
  if (f.complete) {
    const LoadPosition pos = front->pos;
    const std::int64_t m = finished_elsewhere(1);
    const bool noted = deliver(pos, std::move(f.block), f.failed, m, lk);
    jobs.pop_front();
    if (!noted) {
      const std::int64_t a = done, b = total;
      lk.unlock();
      notify_progress(a, b);
      lk.lock();
    }
  } else if (did) {
    const std::int64_t a = done + finished_elsewhere(0), b = total;
    lk.unlock();
    notify_progress(a, b);
    lk.lock();
  }
}

bool cube_builder_PRIV::deliver(const LoadPosition& pos, cube block, bool failed, std::int64_t others_done,
                                std::unique_lock<std::mutex>& lk) {
  bool noted = false;
  for (auto it = requests.begin(); it != requests.end();) {
    if (it->second == pos) {
      done += static_cast<std::int32_t>(it->second.cubes());
      it = requests.erase(it);
      noted = true;
    } else {
      ++it;
    }
  }
  if (!noted) return false;
  {
    std::lock_guard olk(mtx_out);
    outputs_in.push_back(Output{failed ? cube() : std::move(block), static_cast<std::uint32_t>(pos.chan),
                                pos.offset, pos.location});
    has_output = 1;
  }
  const std::int64_t a = done + others_done, b = total;
  lk.unlock();
  notify_finish(failed ? std::make_error_code(std::io_errc::stream) : std::error_code{}, a, b);
  lk.lock();
  if (requests.empty()) {
    total -= done;
    done = 0;
  }
  return true;
}

}  // namespace tulk
