#include "corelib/remove-on-signal.hh"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "corelib/invariant.hh"

namespace tulk {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSlots = 4, kPathRoom = 4096;

char g_paths[kSlots][kPathRoom];
// Slots below it hold complete paths; the handler reads no further.
volatile std::sig_atomic_t g_count = 0;
std::atomic<bool> g_guarded{false};
// 0, or 1 while a file is created and not yet added, or 1 + a signal that
// came meanwhile; lock-free, so the handler may use it on any thread.
std::atomic<int> g_creating{0};
static_assert(std::atomic<int>::is_always_lock_free);

void remove_and_die(int sig) {
  for (std::sig_atomic_t i = 0; i < g_count; ++i) ::unlink(g_paths[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

extern "C" void on_signal(int sig) {
  int creating = 1;
  if (g_creating.compare_exchange_strong(creating, 1 + sig)) return;  // the creator ends the run
  // The signal raised again stays blocked until the handler returns, so the
  // interrupted code must find its errno as it was.
  const int saved_errno = errno;
  remove_and_die(sig);
  errno = saved_errno;
}

}  // namespace

remove_on_signal::remove_on_signal() {
  const bool another = g_guarded.exchange(true);
  TULK_INVARIANT(!another);
  g_count = 0;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &sa, &_before[k]);
}

remove_on_signal::~remove_on_signal() {
  for (std::size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &_before[k], nullptr);
  g_count = 0;
  g_guarded = false;
}

void remove_on_signal::add(const std::string& path) noexcept {
  if (g_count >= static_cast<std::sig_atomic_t>(kSlots) || path.size() >= kPathRoom) return;
  std::memcpy(g_paths[g_count], path.c_str(), path.size() + 1);
  g_count = g_count + 1;
}

void remove_on_signal::clear() noexcept { g_count = 0; }

remove_on_signal::creating::creating() noexcept { g_creating = 1; }

remove_on_signal::creating::~creating() {
  if (const int held = g_creating.exchange(0); held > 1) remove_and_die(held - 1);
}

}  // namespace tulk
