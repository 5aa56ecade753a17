#include "corelib/fiber.hh"

#include "corelib/print.hh"

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TULK_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TULK_FIBER_TSAN 1
#endif

namespace tulk::fiber_PRIV {
namespace {

// Per-thread hand-over between the two sides of one switch. A switch never
// changes threads, so what one side leaves here the other side finds. The
// accessors are kept out of line: a fiber may change threads between two
// calls in one function, so no thread-local address may be kept across a
// switch.
struct request {
  request_fn fn = nullptr;
  void* arg = nullptr;
};
thread_local request tl_request;
thread_local bool tl_cancel = false;
thread_local void* tl_from_tsan = nullptr;
thread_local void* tl_dead_tsan = nullptr;

[[gnu::noinline, gnu::noipa]] void set_request(request_fn fn, void* arg) { tl_request = {fn, arg}; }
[[gnu::noinline, gnu::noipa]] request take_request() { return std::exchange(tl_request, request{}); }
[[gnu::noinline, gnu::noipa]] void set_cancel() { tl_cancel = true; }
[[gnu::noinline, gnu::noipa]] bool take_cancel() { return std::exchange(tl_cancel, false); }
[[maybe_unused, gnu::noinline, gnu::noipa]] void set_from_tsan(void* f) { tl_from_tsan = f; }
[[maybe_unused, gnu::noinline, gnu::noipa]] void* get_from_tsan() { return tl_from_tsan; }
[[maybe_unused, gnu::noinline, gnu::noipa]] void set_dead_tsan(void* f) { tl_dead_tsan = f; }
[[maybe_unused, gnu::noinline, gnu::noipa]] void* take_dead_tsan() { return std::exchange(tl_dead_tsan, nullptr); }

// Sanitizer bookkeeping right before a switch into target; a null fake
// marks the switch that ends the current fiber.
void switch_out([[maybe_unused]] const ctx_id& target, [[maybe_unused]] void** fake) {
#if defined(TULK_FIBER_TSAN)
  set_from_tsan(__tsan_get_current_fiber());
  __tsan_switch_to_fiber(target.tsan, 0);
#endif
#if defined(TULK_FIBER_ASAN)
  __sanitizer_start_switch_fiber(fake, target.stack, target.size);
#endif
}

// Sanitizer bookkeeping right after a switch; returns who switched here.
ctx_id switch_in([[maybe_unused]] void* fake) {
  ctx_id from;
#if defined(TULK_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, &from.stack, &from.size);
#endif
#if defined(TULK_FIBER_TSAN)
  from.tsan = get_from_tsan();
  if (void* dead = take_dead_tsan()) __tsan_destroy_fiber(dead);
#endif
  return from;
}

// Runs what the fiber that just switched here asked for.
void serve(cont&& back) {
  request rq = take_request();
  if (!back) {
    TULK_INVARIANT(rq.fn==nullptr);  // the fiber ended
    return;
  }
  TULK_INVARIANT(rq.fn!=nullptr);
  rq.fn(rq.arg, std::move(back));
}

// The fiber has decided to pause: park it in the await's state.
void park_in_state(void* arg, cont&& fib) {
  auto* st = static_cast<state*>(arg);
  st->_parked = std::move(fib);
  // From here the handler may resume the fiber and its stack may go.
  uint32_t prev = st->_step.exchange(state::parked);
  TULK_INVARIANT(prev==state::pausing);
}

}  // namespace

cont& cont::operator=(cont&& o) noexcept {
  TULK_INVARIANT(!_c);
  _c = std::move(o._c);
  _id = o._id;
  _kind = o._kind;
  return *this;
}

cont::~cont() {
  if (!_c) return;
  // A dropped resumer would strand its thread for good.
  TULK_INVARIANT(_kind==kind::fiber);
  set_cancel();
  run_fiber(cont(std::move(_c), _id, _kind));
}

cont cont::resume() && {
  TULK_INVARIANT(static_cast<bool>(_c));
  const ctx_id target = _id;
  const kind k = _kind;
  boost::context::continuation c = std::move(_c);
  void* fake = nullptr;
  switch_out(target, &fake);
  boost::context::continuation back = std::move(c).resume();
  const ctx_id from = switch_in(fake);
  return cont(std::move(back), from, k);
}

void suspend(cont& slot, request_fn fn, void* arg) {
  TULK_INVARIANT(static_cast<bool>(slot));
  set_request(fn, arg);
  cont back = std::move(slot).resume();
  TULK_INVARIANT(static_cast<bool>(back));
  slot = std::move(back);
  if (take_cancel()) throw unwind{};
}

void run_fiber(cont&& fiber) { serve(std::move(fiber).resume()); }

entry_switch::entry_switch(const boost::context::stack_context& sctx) {
#if defined(TULK_FIBER_TSAN)
  _target.tsan = __tsan_create_fiber(0);
#endif
  _target.stack = static_cast<const char*>(sctx.sp) - sctx.size;
  _target.size = sctx.size;
  switch_out(_target, &_fake);
}

void entry_switch::finish(boost::context::continuation&& back) {
  const ctx_id from = switch_in(_fake);
  serve(cont(std::move(back), from, cont::kind::fiber));
}

cont arrive(boost::context::continuation&& c) {
  const ctx_id from = switch_in(nullptr);
  return cont(std::move(c), from, cont::kind::resumer);
}

boost::context::continuation depart(cont&& resumer) {
  TULK_INVARIANT(static_cast<bool>(resumer));
#if defined(TULK_FIBER_TSAN)
  set_dead_tsan(__tsan_get_current_fiber());
#endif
  switch_out(resumer._id, nullptr);
  return std::move(resumer._c);
}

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
