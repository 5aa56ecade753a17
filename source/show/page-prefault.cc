#include "show/page-prefault.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tulk::show {
namespace {

// Small steps, so a stop is not kept waiting by a large range.
constexpr std::size_t STEP = std::size_t{1} << 20;

}  // namespace

PagePrefault::PagePrefault() : _thread([this](std::stop_token stop) { run(stop); }) {}

void PagePrefault::add(void* start, std::size_t bytes) {
  {
    const std::lock_guard lock(_mutex);
    _ranges.emplace_back(static_cast<char*>(start), bytes);
  }
  _wake.notify_one();
}

void PagePrefault::run(const std::stop_token& stop) {
  std::unique_lock lock(_mutex);
  while (_wake.wait(lock, stop, [&] { return !_ranges.empty(); })) {
    const auto [start, bytes] = _ranges.front();
    _ranges.pop_front();
    lock.unlock();
    const bool taken = populate(start, bytes, stop);
    lock.lock();
    if (!taken) return;
  }
}

bool PagePrefault::populate(char* start, std::size_t bytes, const std::stop_token& stop) {
  // Whole pages inside the range only: the pages at its edges may belong
  // to a neighbour's mapping.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) / page * page;
  for (std::uintptr_t at = begin; at < end && !stop.stop_requested(); at += STEP) {
    const std::size_t len = std::min<std::uintptr_t>(STEP, end - at);
    if (madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE) != 0) {
      if (errno == EINVAL) return false;  // an older kernel
      return true;                        // this range is gone; others may come
    }
  }
  return true;
}

}  // namespace tulk::show
