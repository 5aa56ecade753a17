// Fibers: stackful coroutines on Boost.Context that let a program write a
// chain of asynchronous steps as straight-line code.
//
//   tulk::future<int> f = tulk::spawn(io.get_executor(), [](tulk::fiber_ctx& ctx) {
//     std::string s = tulk::fiber(pool_ex, compute()).async_wait(tulk::yield(ctx));
//     timer.async_wait(tulk::yield(ctx));            // any Asio operation
//     std::error_code ec;
//     sock.async_connect(ep, tulk::yield(ctx, &ec)); // errors into ec
//     return 42;
//   });
//
// A fiber gets a fixed-size stack of Boost.Context's default size, is
// entered at once on the spawning thread and first moves onto its io_context
// executor: spawned on that executor's own thread it runs its body at once,
// inside the spawn call, until it first suspends; spawned elsewhere it starts
// when the executor runs it. Its body's return value fulfils the returned
// future; an exception that escapes the body becomes the future's error.
//
// Awaiting (fiber<T>::async_wait, or an Asio operation with a yield token)
// suspends only the fiber, never its thread. The fiber resumes on the thread
// that runs the completion: the executor given to the await for a future
// (so awaiting with another executor moves the fiber there, also when the
// result was there before the fiber could pause), the I/O object's executor
// for an Asio operation. A fiber runs on one thread at a time.
// Without an error-code pointer in the yield an error is thrown in the fiber
// (a captured exception rethrown, an error code as std::system_error); with
// one, an error code is stored there instead (and cleared on success).
//
// A fiber whose wake-up can no longer come (its awaited continuation or its
// move to an executor was destroyed uncalled, because that executor's
// context was shut down) is unwound on the thread that destroyed it: its
// stack's destructors run and its future reports tulk::broken_promise. The
// unwinding is an exception of type fiber_PRIV::unwind; a body that catches
// everything must let it through (catch (...) { throw; }). Do not suspend
// inside a catch block (the exception being handled belongs to the thread),
// and keep no pointer to a thread_local object across an await (the fiber
// may come back on another thread).
//
// The fiber_ctx and yield objects belong to their fiber; they are used only
// on the fiber's own stack.
#pragma once

#include "corelib/error-mix.hh"
#include "corelib/future.hh"
#include "corelib/invariant.hh"
#include "corelib/likely.hh"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/continuation.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tulk {

using io_executor = boost::asio::io_context::executor_type;

namespace fiber_PRIV {

// Thrown inside a fiber that is being abandoned; never caught by bodies.
struct unwind {};

// What a sanitizer needs to know about a context to switch into it.
struct ctx_id {
  void* tsan = nullptr;
  const void* stack = nullptr;
  std::size_t size = 0;
};

// A suspended context: a fiber, or the thread (or fiber) that resumed one.
// Destroying a non-empty fiber continuation abandons that fiber (it is
// resumed to unwind); a resumer must never be dropped.
class cont {
 public:
  enum class kind : uint8_t { fiber, resumer };

  cont() noexcept = default;
  cont(boost::context::continuation&& c, const ctx_id& id, kind k) noexcept
      : _c(std::move(c)), _id(id), _kind(k) {}
  cont(cont&& o) noexcept : _c(std::move(o._c)), _id(o._id), _kind(o._kind) {}
  // Only into an empty slot.
  cont& operator=(cont&& o) noexcept;
  ~cont();

  explicit operator bool() const noexcept { return static_cast<bool>(_c); }

  // Switches to this context; returns the one that switches back to the
  // caller (empty when a resumed fiber has ended).
  cont resume() &&;

 private:
  friend class switcher;
  boost::context::continuation _c;
  ctx_id _id;
  kind _kind = kind::fiber;
};

// The stack switching itself lives in detail/fiber-switch.cc, the only
// place that resumes continuations.

// A request that a suspending fiber leaves for the context it switches to,
// run there with the fiber's continuation once the switch is done.
using request_fn = void (*)(void* arg, cont&& fiber);

// Suspends the running fiber: switches to the resumer in slot, which runs
// fn(arg, <this fiber>). Returns in the fiber once something resumes it, with
// slot holding the new resumer; throws unwind when the fiber is abandoned.
void suspend(cont& slot, request_fn fn, void* arg);
// Resumes a fiber on this thread until it suspends or ends, and then runs
// the request it left.
void run_fiber(cont&& fiber);

// A fiber's entry: called on the new fiber with what start_fiber got and
// the fiber's resumer; returns the resumer to end in. Must not throw.
using entry_fn = cont (*)(void* entry, cont&& resumer);
// Makes a fiber on a fixed-size stack of Boost.Context's default size and
// runs fn(entry, ...) on it at once, until the fiber suspends or ends.
void start_fiber(entry_fn fn, void* entry);

template <class E>
cont run_entry(void* entry, cont&& resumer) noexcept {
  // The entry and its captures move onto the fiber's stack and die there.
  E local(std::move(*static_cast<E*>(entry)));
  return local(std::move(resumer));
}

// Starts entry(cont&& resumer) -> cont on a new fiber.
template <class Entry>
void start(Entry&& entry) {
  using E = std::decay_t<Entry>;
  E e(std::forward<Entry>(entry));
  start_fiber(&run_entry<E>, &e);
}

// One await's rendezvous between the fiber and the completion handler.
// Every interleaving of "fiber pauses" and "handler completes" resumes the
// fiber exactly once: idle -> done (handler first, the fiber never pauses),
// or idle -> pausing -> parked -> resumed by the handler, which waits out
// the short pausing window.
class state {
 public:
  enum : uint32_t { idle = 0, pausing = 1, parked = 2, done = 3 };

  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // Fiber side: returns once the handler has completed, pausing meanwhile;
  // throws unwind when the handler was destroyed uncalled.
  void wait(cont& resumer);
  // Handler side, after storing the outcome: wakes the fiber.
  void complete();
  // Handler destroyed uncalled: the fiber is abandoned.
  void cancel();
  // Ends the rendezvous on the handler side: the parked fiber, or nothing
  // when the fiber had not paused (it then goes on by itself).
  cont claim();

  // The outcome's error; none is the system category with value 0.
  error_mix _err;
  std::atomic<uint32_t> _step{idle};
  cont _parked;
  bool _cancelled = false;
};

// Reports an await's error as the yield asks.
void report(const error_mix& err, std::error_code* ec);

template <class T>
struct result {
  explicit result(std::error_code* ec) noexcept : _ec(ec) {}
  void wait(cont& resumer) { _st.wait(resumer); }
  // The value, or the error as the yield asks.
  T take() {
    report(_st._err, _ec);
    if (!_slot) {
      // An error code went to the yield's error-code pointer.
      if constexpr (std::is_default_constructible_v<T>)
        return T{};
      else
        _st._err.raise();
    }
    return std::move(*_slot);
  }
  T get(cont& resumer) {
    wait(resumer);
    return take();
  }
  state _st;
  std::optional<T> _slot;
  std::error_code* _ec;
};

struct result_void {
  explicit result_void(std::error_code* ec) noexcept : _ec(ec) {}
  void get(cont& resumer) {
    _st.wait(resumer);
    report(_st._err, _ec);
  }
  state _st;
  std::error_code* _ec;
};

// Resumes a fiber on the executor it was posted to; dropped uncalled, it
// abandons the fiber.
class HelperB {
 public:
  explicit HelperB(cont&& fib) noexcept : _fib(std::move(fib)) {}
  HelperB(HelperB&&) noexcept = default;
  void operator()() { run_fiber(std::move(_fib)); }

 private:
  cont _fib;
};

// Run by a moving fiber's last resumer, once the fiber has switched away:
// hands the fiber to the executor at arg.
template <class Ex>
struct HelperA {
  static void run(void* arg, cont&& fib) { boost::asio::post(*static_cast<Ex*>(arg), HelperB(std::move(fib))); }
};

// Moves the running fiber onto ex's thread.
template <class Ex>
void move_to(cont& c, const Ex& ex) {
  Ex target = ex;
  suspend(c, &HelperA<Ex>::run, &target);
}

// After an await: a completion that came before the fiber paused left it
// where it was; it then moves to the await's executor, so that an await
// always ends on that executor's thread. Executors that cannot tell whether
// they run the calling thread leave the fiber where it is.
template <class Ex>
void settle_on(cont& c, const Ex& ex) {
  if constexpr (requires { ex.running_in_this_thread(); }) {
    if (!ex.running_in_this_thread()) move_to(c, ex);
  }
}

// Moves the outcome of a future or an Asio operation into the fiber's
// result and wakes the fiber. Destroyed uncalled, it abandons the fiber.
template <class R>
class handler_base {
 public:
  explicit handler_base(R* r) noexcept : _r(r) {}
  handler_base(handler_base&& o) noexcept : _r(std::exchange(o._r, nullptr)) {}
  handler_base& operator=(handler_base&&) = delete;
  ~handler_base() {
    if (_r) std::exchange(_r, nullptr)->_st.cancel();
  }

 protected:
  // The result to fill; the handler is spent afterwards.
  R* take() noexcept {
    TULK_INVARIANT(_r!=nullptr);
    return std::exchange(_r, nullptr);
  }

 private:
  R* _r;
};

template <class T>
class handler : public handler_base<result<T>> {
 public:
  using handler_base<result<T>>::handler_base;

  void operator()(likely<T>&& r) {
    result<T>* res = this->take();
    if (r.has_value())
      res->_slot.emplace(std::move(r).get());
    else
      res->_st._err = std::move(r).error_part();
    res->_st.complete();
  }
  template <class U>
  void operator()(const boost::system::error_code& ec, U&& v) {
    result<T>* res = this->take();
    res->_slot.emplace(std::forward<U>(v));
    if (ec) res->_st._err = error_mix(ec);
    res->_st.complete();
  }
};

class handler_void : public handler_base<result_void> {
 public:
  using handler_base<result_void>::handler_base;

  void operator()(const boost::system::error_code& ec) {
    result_void* res = take();
    if (ec) res->_st._err = error_mix(ec);
    res->_st.complete();
  }
};

}  // namespace fiber_PRIV

// What a fiber body receives: the fiber's io_context executor, and the
// continuation of whoever resumed the fiber last (control goes there when
// the fiber suspends or ends).
class fiber_ctx {
 public:
  fiber_ctx(const io_executor& ex, fiber_PRIV::cont&& resumer) : executor(ex), c(std::move(resumer)) {}
  fiber_ctx(const fiber_ctx&) = delete;
  fiber_ctx& operator=(const fiber_ctx&) = delete;

  const io_executor& get_executor() const noexcept { return executor; }

  io_executor executor;
  fiber_PRIV::cont c;
};

// The waiting token of a fiber, and an Asio completion token.
class yield {
 public:
  explicit yield(fiber_ctx& ctx, std::error_code* ec = nullptr) noexcept : _c(&ctx.c), _ec(ec) {}

  fiber_PRIV::cont* _c;
  std::error_code* _ec;
};

// A future to be awaited inside a fiber, and the executor to resume on.
template <class T, class Ex = io_executor>
class fiber {
 public:
  fiber(const Ex& ex, future<T>&& f) : _ex(ex), _f(std::move(f)) {}

  // Suspends the fiber until the result is there; returns the value.
  T async_wait(yield y) && {
    TULK_INVARIANT(_f.valid());
    fiber_PRIV::result<T> r(y._ec);
    std::move(_f).async_wait(_ex, fiber_PRIV::handler<T>(&r));
    r.wait(*y._c);
    fiber_PRIV::settle_on(*y._c, _ex);
    return r.take();
  }

 private:
  Ex _ex;
  future<T> _f;
};

template <class Ex, class T>
fiber(Ex, future<T>) -> fiber<T, Ex>;

namespace fiber_PRIV {

// Moves the running fiber onto ex's thread (no switch when already there).
void change_executor(cont& c, const io_executor& ex);

// The fiber's entry: runs the body and fulfils the fiber's promise.
template <class T, class Fn>
class FnAdaptor {
 public:
  FnAdaptor(promise<T>&& p, const io_executor& ex, Fn&& fn) : _p(std::move(p)), _ex(ex), _fn(std::move(fn)) {}
  FnAdaptor(FnAdaptor&&) = default;

  cont operator()(cont&& resumer) noexcept {
    fiber_ctx ctx(_ex, std::move(resumer));
    std::exception_ptr err;
    std::optional<T> val;
    try {
      change_executor(ctx.c, _ex);
      val.emplace(_fn(ctx));
    } catch (const unwind&) {
      // Abandoned: the promise breaks with this adaptor.
    } catch (...) {
      err = std::current_exception();
    }
    // Published outside the handlers, so that no other fiber runs inside one.
    if (val)
      std::move(_p).set(std::move(*val));
    else if (err)
      std::move(_p).set_error(std::move(err));
    return std::move(ctx.c);
  }

 private:
  promise<T> _p;
  io_executor _ex;
  Fn _fn;
};

}  // namespace fiber_PRIV

// Starts fn(fiber_ctx&) -> T on a new fiber that runs on ex; the future gets
// the body's result.
template <class Fn>
auto spawn(const io_executor& ex, Fn&& fn) {
  using F = std::decay_t<Fn>;
  using T = std::decay_t<std::invoke_result_t<F&, fiber_ctx&>>;
  promise<T> p;
  future<T> f = p.get_future();
  fiber_PRIV::start(fiber_PRIV::FnAdaptor<T, F>(std::move(p), ex, F(std::forward<Fn>(fn))));
  return f;
}

}  // namespace tulk

// Asio operations started with a yield suspend the fiber and complete into
// it; the operation returns its completion value.
namespace boost::asio {

namespace tulk_yield_PRIV {

template <class T>
class async_result_value {
 public:
  using completion_handler_type = tulk::fiber_PRIV::handler<T>;
  using return_type = T;

  template <class Initiation, class... Args>
  static T initiate(Initiation&& init, tulk::yield y, Args&&... args) {
    tulk::fiber_PRIV::result<T> r(y._ec);
    std::forward<Initiation>(init)(completion_handler_type(&r), std::forward<Args>(args)...);
    return r.get(*y._c);
  }
};

class async_result_void {
 public:
  using completion_handler_type = tulk::fiber_PRIV::handler_void;
  using return_type = void;

  template <class Initiation, class... Args>
  static void initiate(Initiation&& init, tulk::yield y, Args&&... args) {
    tulk::fiber_PRIV::result_void r(y._ec);
    std::forward<Initiation>(init)(completion_handler_type(&r), std::forward<Args>(args)...);
    r.get(*y._c);
  }
};

}  // namespace tulk_yield_PRIV

template <class R>
class async_result<tulk::yield, R(boost::system::error_code)> : public tulk_yield_PRIV::async_result_void {};
template <class R>
class async_result<tulk::yield, R(const boost::system::error_code&)>
    : public tulk_yield_PRIV::async_result_void {};
template <class R, class T>
class async_result<tulk::yield, R(boost::system::error_code, T)>
    : public tulk_yield_PRIV::async_result_value<std::decay_t<T>> {};
template <class R, class T>
class async_result<tulk::yield, R(const boost::system::error_code&, T)>
    : public tulk_yield_PRIV::async_result_value<std::decay_t<T>> {};

}  // namespace boost::asio
