#include "corelib/fiber.hh"

#include "corelib/print.hh"

#include <thread>

namespace tulk::fiber_PRIV {
namespace {

// The fiber has decided to pause: park it in the await's state.
void park_in_state(void* arg, cont&& fib) {
  auto* st = static_cast<state*>(arg);
  st->_parked = std::move(fib);
  // From here the handler may resume the fiber and its stack may go.
  uint32_t prev = st->_step.exchange(state::parked);
  TULK_INVARIANT(prev==state::pausing);
}

}  // namespace

void state::wait(cont& resumer) {
  uint32_t cur = idle;
  if (_step.compare_exchange_strong(cur, pausing))
    suspend(resumer, &park_in_state, this);
  else
    TULK_INVARIANT(cur==done);
  if (_cancelled) throw unwind{};
}

namespace {
// Waits out the window in which the fiber has decided to pause but has not
// parked yet; returns the step that follows it.
uint32_t wait_past_pausing(std::atomic<uint32_t>& step, uint32_t cur) {
  for (unsigned spins = 0; cur == state::pausing; cur = step.load())
    if (++spins >= 64) std::this_thread::yield();
  return cur;
}
}  // namespace

cont state::claim() {
  uint32_t cur = _step.load();
  while (cur == idle)
    if (_step.compare_exchange_weak(cur, done)) return {};  // the fiber will not pause
  cur = wait_past_pausing(_step, cur);
  TULK_INVARIANT(cur==parked);  // else completed twice
  return std::move(_parked);
}

void state::complete() {
  if (cont fib = claim()) run_fiber(std::move(fib));
}

void state::cancel() {
  _cancelled = true;
  // A parked fiber is dropped here, and so resumed to unwind; one that has
  // not paused throws in wait().
  cont fib = claim();
}

void report(const error_mix& err, std::error_code* ec) {
  if (err.is_exception()) err.raise();
  if (ec) {
    *ec = err.code();
    return;
  }
  if (err.failed()) err.raise();
}

void change_executor(cont& c, const io_executor& ex) {
  if (ex.running_in_this_thread()) {
    print("no thread switch");
    return;
  }
  move_to(c, ex);
  TULK_INVARIANT(ex.running_in_this_thread());
}

}  // namespace tulk::fiber_PRIV
