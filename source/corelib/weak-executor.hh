// tulk::weak_executor<Ex>: an executor handle that keeps its execution
// context's run loop busy while it exists, and submits nothing and touches
// nothing once that context has been shut down.
//
// Every execution context that a weak executor is made for gets one
// liveness record, owned jointly by a service registered on the context and
// by every weak executor of it. The context's shutdown (run by its
// destructor, before it destroys its queued handlers) marks the record dead
// after waiting for the users that are inside it to leave; from then on
// post() and dispatch() return false and submit nothing, and a weak executor
// that is destroyed, even after the context object itself, does not reach
// into the context.
//
// Ex is any Boost.Asio executor: io_context and thread_pool executors,
// any_io_executor, or a program's own executor type. One weak executor may
// be used from any thread; its liveness checks are lock-free.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace tulk {

namespace weak_executor_PRIV {

// The liveness record of one execution context.
struct live_rec {
  // Bit 0: the context is dead. Above it, 2 per user inside the record.
  std::atomic<uint32_t> state{0};
  // Owners: the context's service and every weak executor.
  std::atomic<uint32_t> refs{1};

  // Succeeds while the context lives; the context cannot die until leave().
  bool enter() noexcept {
    uint32_t s = state.load();
    for (;;) {
      if (s & 1) return false;
      if (state.compare_exchange_weak(s, s + 2)) return true;
    }
  }
  void leave() noexcept { state.fetch_sub(2); }
  bool dead() const noexcept { return state.load() & 1; }
  void ref() noexcept { refs.fetch_add(1); }
  // Frees the record when the last owner lets go.
  void unref() noexcept;
};

// Registered on a context at the first get_state() for it; its shutdown
// marks the record dead.
class myservice : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit myservice(boost::asio::execution_context& ctx);
  ~myservice() override;
  myservice(const myservice&) = delete;
  myservice& operator=(const myservice&) = delete;

  live_rec* record() const noexcept { return _rec; }

 private:
  void shutdown() override;

  live_rec* _rec;
};

// The context's record with one more reference, for the caller to unref().
live_rec* get_state(boost::asio::execution_context& ctx);

// Leaves the record on every path out of a submission.
class entered {
 public:
  explicit entered(live_rec* rec) noexcept : _rec(rec->enter() ? rec : nullptr) {}
  ~entered() {
    if (_rec) _rec->leave();
  }
  entered(const entered&) = delete;
  entered& operator=(const entered&) = delete;
  explicit operator bool() const noexcept { return _rec != nullptr; }

 private:
  live_rec* _rec;
};

}  // namespace weak_executor_PRIV

template <class Ex>
class weak_executor {
 public:
  using inner_executor_type = Ex;

  explicit weak_executor(const Ex& ex)
      : _ex(ex),
        _rec(weak_executor_PRIV::get_state(boost::asio::query(ex, boost::asio::execution::context))) {
    make_work(ex);
  }
  weak_executor(const weak_executor& o) : _ex(o._ex), _rec(o._rec) {
    _rec->ref();
    weak_executor_PRIV::entered in(_rec);
    if (in)
      std::construct_at(&_work, o._work);
    else
      std::construct_at(&_work);
  }
  weak_executor& operator=(const weak_executor&) = delete;
  ~weak_executor() {
    // A dead context may be gone already: its work-counting copy is then
    // abandoned rather than released through it.
    {
      weak_executor_PRIV::entered in(_rec);
      if (in) std::destroy_at(&_work);
    }
    _rec->unref();
  }

  const Ex& get_inner_executor() const noexcept { return _ex; }
  // False once the context has been shut down.
  bool alive() const noexcept { return !_rec->dead(); }

  // Queues f on the executor (never runs it inside the call). Returns false,
  // leaving f untouched, when the context has been shut down.
  template <class F>
  bool post(F&& f) const {
    return submit(std::forward<F>(f), [](const Ex& ex, F&& g) { boost::asio::post(ex, std::forward<F>(g)); });
  }
  // Runs f at once when called on the context's thread, else queues it.
  // Returns false, leaving f untouched, when the context has been shut down.
  template <class F>
  bool dispatch(F&& f) const {
    return submit(std::forward<F>(f),
                  [](const Ex& ex, F&& g) { boost::asio::dispatch(ex, std::forward<F>(g)); });
  }

 private:
  void make_work(const Ex& ex) {
    weak_executor_PRIV::entered in(_rec);
    if (in)
      std::construct_at(&_work, boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
    else
      std::construct_at(&_work);
  }

  // The submitted function may run and destroy this weak executor before
  // the submission returns, so only copies are used after it.
  template <class F, class How>
  bool submit(F&& f, How how) const {
    Ex ex = _ex;
    weak_executor_PRIV::entered in(_rec);
    if (!in) return false;
    how(ex, std::forward<F>(f));
    return true;
  }

  Ex _ex;
  union {
    boost::asio::any_io_executor _work;
  };
  weak_executor_PRIV::live_rec* _rec;
};

}  // namespace tulk
