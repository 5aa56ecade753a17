#include "vovoro/commit-queue.hh"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "vovoro/disk-cpus.hh"

namespace tulk {

commit_queue::commit_queue(std::shared_ptr<vovoro_model> model)
    : _model(std::move(model)), _thread([this] { run(); }) {}

commit_queue::~commit_queue() {
  {
    std::lock_guard lk(_mtx);
    _stop = true;
  }
  _cv.notify_one();
  _thread.join();
}

future<vovoro_model::commit_result> commit_queue::submit(vovoro_model::group_entry&& entry, budget_share&& share) {
  promise<vovoro_model::commit_result> p;
  future<vovoro_model::commit_result> f = p.get_future();
  bool sleeping = false;
  {
    std::lock_guard lk(_mtx);
    _entries.push_back(std::move(entry));
    _items.push_back({std::move(p), std::move(share)});
    _queued.store(true, std::memory_order_release);
    sleeping = _sleeping;
  }
  if (sleeping) _cv.notify_one();
  return f;
}

bool commit_queue::take(std::vector<vovoro_model::group_entry>& entries, std::vector<item>& items) {
  // A client that got its answer sends its next commit about a round trip
  // later; waiting that long awake spares that commit the wake-up of a
  // sleeping thread, which costs about as much again.
  const auto until = std::chrono::steady_clock::now() + kStayAwake;
  while (!_queued.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
  }
  std::unique_lock lk(_mtx);
  if (_entries.empty()) {
    _sleeping = true;
    _cv.wait(lk, [this] { return _stop || !_entries.empty(); });
    _sleeping = false;
  }
  if (_entries.empty()) return false;
  // Both sides keep their vectors' room from group to group.
  entries.swap(_entries);
  items.swap(_items);
  _queued.store(false, std::memory_order_relaxed);
  return true;
}

void commit_queue::run() {
  std::vector<vovoro_model::group_entry> entries;
  std::vector<item> items;
  // A lone client waits for each sync in turn: the thread then sleeps
  // through its syncs where the disk's completions land (see disk-cpus.hh).
  // Groups, which need the processor more than a quick wake-up, run
  // anywhere again.
  disk_placement placement(disk_cpus(_model->path()));
  unsigned lone = 0;
  while (take(entries, items)) {
    lone = entries.size() == 1 ? std::min(lone + 1, kLoneBeforeDisk) : 0;
    if (lone == kLoneBeforeDisk) placement.to_disk();
    if (lone == 0) placement.anywhere();
    for (std::size_t from = 0; from < entries.size(); from += kMaxGroup) {
      const std::size_t n = std::min(kMaxGroup, entries.size() - from);
      _model->commit_group(std::span(entries).subspan(from, n));
      for (std::size_t i = from; i < from + n; ++i) {
        items[i].share = budget_share();
        std::move(items[i].p).set(std::move(entries[i].result));
      }
    }
    entries.clear();
    items.clear();
  }
}

}  // namespace tulk
