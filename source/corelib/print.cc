/*
 * Writes whole lines to stderr under one mutex, which also guards the time of the previous debug
 * line and the table of thread colours. _print_on settles the switch on first use and afterwards
 * answers from an atomic without locking. The number in a debug prefix is the time since the
 * previous debug line of whichever thread.
 */
#include "corelib/print.hh"
#include "corelib/error-line.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tulk {
namespace {

enum class Switch { unknown, off, on };

constexpr std::string_view kColors[6] = {
    "[\x1b[31m", "[\x1b[32m", "[\x1b[33m", "[\x1b[34m", "[\x1b[35m", "[\x1b[36m",
};
constexpr std::string_view kClose = "\x1b[0m]: ";

struct PrintState {
  std::mutex mutex;
  Switch on = Switch::unknown;
  uint64_t prev_us = 0;
  std::unordered_map<std::thread::id, int> colors;

  // Called with the mutex held.
  std::string_view color_of_this_thread() {
    auto [it, fresh] = colors.try_emplace(std::this_thread::get_id(), 0);
    // The map already contains the new thread, so the first one gets index 0 and the third index
    // 2; from the sixth on, threads share index 5.
    if (fresh) it->second = static_cast<int>(std::min<size_t>(colors.size() - 1, 5));
    return kColors[it->second];
  }
};

PrintState& state() {
  static PrintState s;
  return s;
}

std::atomic<Switch> g_switch{Switch::unknown};

}  // namespace

bool _print_on() noexcept {
  Switch sw = g_switch.load(std::memory_order_acquire);
  if (sw == Switch::unknown) {
    PrintState& s = state();
    std::lock_guard lock(s.mutex);
    // Tested again under the mutex, because another thread may have settled the switch while this
    // one waited.
    if (s.on == Switch::unknown) s.on = std::getenv("TULK_DEBUG") ? Switch::on : Switch::off;
    sw = s.on;
    g_switch.store(sw, std::memory_order_release);
  }
  return sw == Switch::on;
}

void _do_print(const std::string& text) {
  // Has to come before the lock below: _print_on may take the same mutex, which is not recursive.
  if (!_print_on()) return;
  PrintState& s = state();

  // Taken before the lock, so a thread that had to wait can hold an older time than prev_us; that
  // also shows as 0.
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());

  std::lock_guard lock(s.mutex);
  // A clock stepped backwards shows 0, not a wrapped-around count.
  const uint64_t elapsed = s.prev_us && now > s.prev_us ? now - s.prev_us : 0;
  s.prev_us = now;
  char stamp[48];
  // Microseconds are padded to six digits: 2050000 prints as "2.050000".
  std::snprintf(stamp, sizeof stamp, "%llu.%06llu",
                static_cast<unsigned long long>(elapsed / 1000000),
                static_cast<unsigned long long>(elapsed % 1000000));
  std::string line;
  line.reserve(text.size() + 40);
  line.append(s.color_of_this_thread()).append(stamp).append(kClose).append(text).push_back('\n');
  // One write of the complete line under the mutex keeps lines of different threads from mixing.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Does not ask the debug switch, so the line appears even with TULK_DEBUG unset, and it leaves
// prev_us alone.
void _do_error_line(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard lock(state().mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string_view _get_thread_color() {
  PrintState& s = state();
  std::lock_guard lock(s.mutex);
  return s.color_of_this_thread();
}

std::string_view _restore_color() { return kClose; }

}  // namespace tulk
