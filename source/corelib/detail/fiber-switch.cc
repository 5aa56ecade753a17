// The stack-switching layer of fibers: every resume of a Boost.Context
// continuation happens here, together with the sanitizer bookkeeping of the
// switch.
//
// A ThreadSanitizer build compiles this file without instrumentation: a
// switch starts a call on one stack and returns from it on another, and an
// instrumented frame here would enter on one fiber and leave on another.
// Instrumented callers (suspend's and run_fiber's callers) thus always
// enter and leave on the same fiber. This file holds no shared state but
// per-thread hand-over slots, so nothing here needs the race checks.
#include "corelib/fiber.hh"

#include <boost/context/fixedsize_stack.hpp>
#include <boost/context/preallocated.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TULK_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) || defined(TULK_FIBER_SWITCH_TSAN)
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

// GCC's noipa also keeps callers from learning anything about the body;
// clang has no such attribute, and noinline alone keeps the accesses here.
#if defined(__clang__)
#define TULK_OPAQUE gnu::noinline
#else
#define TULK_OPAQUE gnu::noipa
#endif
thread_local bool tl_cancel = false;
thread_local void* tl_from_tsan = nullptr;
thread_local void* tl_dead_tsan = nullptr;

[[TULK_OPAQUE]] void set_request(request_fn fn, void* arg) { tl_request = {fn, arg}; }
[[TULK_OPAQUE]] request take_request() { return std::exchange(tl_request, request{}); }
[[TULK_OPAQUE]] void set_cancel() { tl_cancel = true; }
[[TULK_OPAQUE]] bool take_cancel() { return std::exchange(tl_cancel, false); }
[[maybe_unused, TULK_OPAQUE]] void set_from_tsan(void* f) { tl_from_tsan = f; }
[[maybe_unused, TULK_OPAQUE]] void* get_from_tsan() { return tl_from_tsan; }
[[maybe_unused, TULK_OPAQUE]] void set_dead_tsan(void* f) { tl_dead_tsan = f; }
[[maybe_unused, TULK_OPAQUE]] void* take_dead_tsan() { return std::exchange(tl_dead_tsan, nullptr); }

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

}  // namespace

class switcher {
 public:
  // The first switch into a new fiber, which runs fn(entry, resumer).
  static void start(entry_fn fn, void* entry) {
    boost::context::fixedsize_stack salloc;
    boost::context::stack_context sctx = salloc.allocate();
    ctx_id target;
#if defined(TULK_FIBER_TSAN)
    target.tsan = __tsan_create_fiber(0);
#endif
    target.stack = static_cast<const char*>(sctx.sp) - sctx.size;
    target.size = sctx.size;
    void* fake = nullptr;
    switch_out(target, &fake);
    boost::context::continuation back = boost::context::callcc(
        std::allocator_arg, boost::context::preallocated(sctx.sp, sctx.size, sctx), salloc,
        [fn, entry](boost::context::continuation&& c) {
          const ctx_id from = switch_in(nullptr);
          cont r = fn(entry, cont(std::move(c), from, cont::kind::resumer));
          return depart(std::move(r));
        });
    const ctx_id from = switch_in(fake);
    serve(cont(std::move(back), from, cont::kind::fiber));
  }

  // The fiber's last act: the continuation to end in.
  static boost::context::continuation depart(cont&& resumer) {
    TULK_INVARIANT(static_cast<bool>(resumer));
#if defined(TULK_FIBER_TSAN)
    set_dead_tsan(__tsan_get_current_fiber());
#endif
    switch_out(resumer._id, nullptr);
    return std::move(resumer._c);
  }

  static cont resume(cont&& to) {
    TULK_INVARIANT(static_cast<bool>(to._c));
    const ctx_id target = to._id;
    const cont::kind k = to._kind;
    boost::context::continuation c = std::move(to._c);
    void* fake = nullptr;
    switch_out(target, &fake);
    boost::context::continuation back = std::move(c).resume();
    const ctx_id from = switch_in(fake);
    return cont(std::move(back), from, k);
  }

  static void abandon(cont& fib) {
    // A dropped resumer would strand its thread for good.
    TULK_INVARIANT(fib._kind==cont::kind::fiber);
    set_cancel();
    run_fiber(cont(std::move(fib._c), fib._id, fib._kind));
  }

  static void assign(cont& to, cont&& from) {
    TULK_INVARIANT(!to._c);
    to._c = std::move(from._c);
    to._id = from._id;
    to._kind = from._kind;
  }
};

cont& cont::operator=(cont&& o) noexcept {
  switcher::assign(*this, std::move(o));
  return *this;
}

cont::~cont() {
  if (_c) switcher::abandon(*this);
}

cont cont::resume() && { return switcher::resume(std::move(*this)); }

void suspend(cont& slot, request_fn fn, void* arg) {
  TULK_INVARIANT(static_cast<bool>(slot));
  set_request(fn, arg);
  cont back = std::move(slot).resume();
  TULK_INVARIANT(static_cast<bool>(back));
  slot = std::move(back);
  if (take_cancel()) throw unwind{};
}

void run_fiber(cont&& fiber) { serve(std::move(fiber).resume()); }

void start_fiber(entry_fn fn, void* entry) { switcher::start(fn, entry); }

}  // namespace tulk::fiber_PRIV
