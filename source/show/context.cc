/*
 * Counts running scripts under a mutex and puts time limits on waiting for them and for the worker
 * pool.
 */
#include "show/context.hh"

#include <algorithm>
#include <future>
#include <thread>

namespace tulk {

unsigned Context::pool_size() noexcept { return std::max(2u, std::thread::hardware_concurrency()); }

Context::Context(GApplication* app) : _main(app), _pool(pool_size()) {}

void Context::script_started() {
  const std::lock_guard lock(_scripts_mutex);
  ++_scripts;
}

void Context::script_ended() {
  const std::lock_guard lock(_scripts_mutex);
  if (--_scripts == 0) _scripts_done.notify_all();
}

bool Context::join_pool_for(std::chrono::milliseconds limit) {
  // join() has no time limit, so a detached thread runs it and only the future is waited on. That
  // thread uses this object, which must therefore outlive a timed-out join.
  std::packaged_task<void()> join([this] { _pool.join(); });
  std::future<void> joined = join.get_future();
  std::thread(std::move(join)).detach();
  return joined.wait_for(limit) == std::future_status::ready;
}

bool Context::wait_scripts(std::chrono::milliseconds limit) {
  std::unique_lock lock(_scripts_mutex);
  return _scripts_done.wait_for(lock, limit, [this] { return _scripts == 0; });
}

}  // namespace tulk
