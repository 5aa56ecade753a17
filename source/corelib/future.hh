// tulk::promise<T> and tulk::future<T>: a single-assignment result shared
// through one heap state, consumed by exactly one continuation.
//
// The producer fulfils the promise once, on any thread (set, set_error);
// dropping it unfulfilled delivers tulk::broken_promise. The consumer calls
// async_wait(executor, fn) once: fn(likely<T>&&) then runs exactly once on
// that executor, always posted, never inside set or async_wait. A
// continuation that waits for its result holds outstanding work on its
// executor's context (through a weak_executor), so the context's run loop
// does not return meanwhile; if that context has been shut down when the
// result arrives, fn is destroyed without being called (a promise it
// captured breaks in turn). A future dropped unused lets a later result be
// stored and freed with the state; nothing runs.
//
// There is no blocking wait: outside fibers (fiber.hh) a future is consumed
// only by a continuation. Both ends are move-only and may live on different
// threads; the shared state uses two atomic words and no lock.
#pragma once

#include "corelib/error-mix.hh"
#include "corelib/invariant.hh"
#include "corelib/likely.hh"
#include "corelib/weak-executor.hh"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace tulk {

class broken_promise : public std::exception {
 public:
  const char* what() const noexcept override;
};

class already_retrieved : public std::exception {
 public:
  const char* what() const noexcept override;
};

template <class T>
class promise;
template <class T>
class future;

namespace future_PRIV {

class state_base;

// A continuation parked until the result arrives.
class trigger_op_base {
 public:
  virtual ~trigger_op_base();
  void (*trigger_fn)(state_base*) = nullptr;
};

// Holder bits.
inline constexpr uint32_t kPromiseHold = 1;
inline constexpr uint32_t kFutureHold = 2;
inline constexpr uint32_t kContinuationHold = 8;
// Flag bits.
inline constexpr uint32_t kResultSet = 1;
inline constexpr uint32_t kWaiting = 2;

class state_base {
 public:
  virtual ~state_base();
  state_base() = default;
  state_base(const state_base&) = delete;
  state_base& operator=(const state_base&) = delete;

  // Drops one holder's bit; the last holder deletes the state.
  void release(uint32_t bit) noexcept;
  // Takes the continuation's hold; a second continuation ends the program.
  void take_continuation_hold() noexcept;
  // Marks the result as written; triggers a parked continuation.
  void publish();
  // Parks op; triggers it at once when the result came in meanwhile.
  void park(std::unique_ptr<trigger_op_base> op);
  bool result_set() const noexcept { return _flags.load() & kResultSet; }

  std::atomic<uint32_t> _holders{kPromiseHold};
  std::atomic<uint32_t> _flags{0};
  std::unique_ptr<trigger_op_base> _op;

 private:
  void trigger();
};

template <class T>
class state final : public state_base {
 public:
  state() {}
  ~state() override {
    if (result_set()) std::destroy_at(&_res);
  }

  template <class... A>
  void set_result(A&&... a) {
    std::construct_at(&_res, std::forward<A>(a)...);
    publish();
  }
  void broken() { set_result(std::make_exception_ptr(broken_promise())); }

  template <class Ex, class Fn>
  void do_wait(const Ex& ex, Fn&& fn);

  // Moves the result out; only for the one continuation.
  likely<T>&& take_result() noexcept { return std::move(_res); }

 private:
  union {
    likely<T> _res;
  };
};

// The continuation's hold on a state, given up when the holder goes.
template <class T>
class hold {
 public:
  explicit hold(state<T>* st) noexcept : _st(st) {}
  hold(hold&& o) noexcept : _st(std::exchange(o._st, nullptr)) {}
  hold& operator=(hold&&) = delete;
  ~hold() { reset(); }
  void reset() noexcept {
    if (_st) std::exchange(_st, nullptr)->release(kContinuationHold);
  }
  state<T>* get() const noexcept { return _st; }

 private:
  state<T>* _st;
};

// Posted when the result was already there at async_wait.
template <class T, class Fn>
class ready_handler {
 public:
  ready_handler(state<T>* st, Fn&& fn) : _hold(st), _fn(std::move(fn)) {}
  ready_handler(ready_handler&&) = default;
  void operator()() {
    _fn(_hold.get()->take_result());
    _hold.reset();
  }

 private:
  hold<T> _hold;
  Fn _fn;
};

template <class Ex, class Fn, class T>
class trigger_op final : public trigger_op_base {
 public:
  trigger_op(const Ex& ex, Fn&& fn) : _wex(ex), _fn(std::move(fn)) { trigger_fn = &trigger_op::fire; }

  // Runs where the result meets the parked continuation: posts it to the
  // waiter's executor, or drops it uncalled when that context is dead.
  static void fire(state_base* sb);

 private:
  class posted {
   public:
    posted(state<T>* st, std::unique_ptr<trigger_op> op) : _hold(st), _op(std::move(op)) {}
    posted(posted&&) = default;
    void operator()() {
      _op->_fn(_hold.get()->take_result());
      _hold.reset();
      _op.reset();
    }

   private:
    hold<T> _hold;
    std::unique_ptr<trigger_op> _op;
  };

  weak_executor<Ex> _wex;
  Fn _fn;
};

template <class Ex, class Fn, class T>
void trigger_op<Ex, Fn, T>::fire(state_base* sb) {
  auto* st = static_cast<state<T>*>(sb);
  std::unique_ptr<trigger_op> op(static_cast<trigger_op*>(st->_op.release()));
  st->take_continuation_hold();
  const weak_executor<Ex>& wex = op->_wex;
  posted p(st, std::move(op));
  wex.post(std::move(p));  // when the context is dead, p dies here uncalled
}

template <class T>
template <class Ex, class Fn>
void state<T>::do_wait(const Ex& ex, Fn&& fn) {
  using F = std::decay_t<Fn>;
  if (result_set()) {
    take_continuation_hold();
    boost::asio::post(ex, ready_handler<T, F>(this, F(std::forward<Fn>(fn))));
    return;
  }
  park(std::make_unique<trigger_op<Ex, F, T>>(ex, F(std::forward<Fn>(fn))));
}

}  // namespace future_PRIV

template <class T>
class promise {
 public:
  promise() : _st(std::make_unique<future_PRIV::state<T>>().release()) {}
  promise(promise&& o) noexcept : _st(std::exchange(o._st, nullptr)) {}
  promise& operator=(promise&& o) noexcept {
    if (this != &o) {
      drop();
      _st = std::exchange(o._st, nullptr);
    }
    return *this;
  }
  ~promise() { drop(); }

  // True until the promise has been fulfilled or moved from.
  bool valid() const noexcept { return _st != nullptr; }

  // The one future of this promise; a second call throws already_retrieved.
  future<T> get_future() {
    TULK_INVARIANT(_st!=nullptr);
    if (_st->_holders.fetch_or(future_PRIV::kFutureHold) & future_PRIV::kFutureHold)
      throw already_retrieved();
    return future<T>(_st);
  }

  void set(T&& v) && { fulfil(std::move(v)); }
  void set(const T& v) && requires std::is_copy_constructible_v<T> { fulfil(v); }
  void set_error(std::exception_ptr e) && { fulfil(std::move(e)); }
  void set_error(const error_mix& e) && { fulfil(e); }

 private:
  template <class A>
  void fulfil(A&& a) {
    TULK_INVARIANT(_st!=nullptr);
    future_PRIV::state<T>* st = std::exchange(_st, nullptr);
    st->set_result(std::forward<A>(a));
    st->release(future_PRIV::kPromiseHold);
  }
  void drop() noexcept {
    if (!_st) return;
    future_PRIV::state<T>* st = std::exchange(_st, nullptr);
    st->broken();
    st->release(future_PRIV::kPromiseHold);
  }

  future_PRIV::state<T>* _st;
};

template <class T>
class future {
 public:
  future() noexcept : _st(nullptr) {}
  future(future&& o) noexcept : _st(std::exchange(o._st, nullptr)) {}
  future& operator=(future&& o) noexcept {
    if (this != &o) {
      drop();
      _st = std::exchange(o._st, nullptr);
    }
    return *this;
  }
  ~future() { drop(); }

  // False for an empty future (none made, moved from, or consumed).
  bool valid() const noexcept { return _st != nullptr; }

  // Installs the one continuation fn(likely<T>&&), run on ex.
  template <class Ex, class Fn>
  void async_wait(const Ex& ex, Fn&& fn) && {
    TULK_INVARIANT(_st!=nullptr);
    future_PRIV::state<T>* st = std::exchange(_st, nullptr);
    struct release_after {
      future_PRIV::state<T>* st;
      ~release_after() { st->release(future_PRIV::kFutureHold); }
    } rel{st};
    st->do_wait(ex, std::forward<Fn>(fn));
  }

 private:
  friend class promise<T>;
  explicit future(future_PRIV::state<T>* st) noexcept : _st(st) {}
  void drop() noexcept {
    if (_st) std::exchange(_st, nullptr)->release(future_PRIV::kFutureHold);
  }

  future_PRIV::state<T>* _st;
};

}  // namespace tulk

namespace tulk_test {
// Self-check of promises, futures and weak executors on an io_context and a
// 16-thread pool: prints its findings through tulk::print (with TULK_DEBUG
// set), takes about 200 ms and returns 0.
int chk_promise();
}  // namespace tulk_test
