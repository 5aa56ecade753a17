#include "corelib/weak-executor.hh"

#include <thread>

namespace tulk::weak_executor_PRIV {

void live_rec::unref() noexcept {
  if (refs.fetch_sub(1) == 1) std::unique_ptr<live_rec>{this};
}

boost::asio::execution_context::id myservice::id;

myservice::myservice(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx), _rec(std::make_unique<live_rec>().release()) {}

myservice::~myservice() { _rec->unref(); }

void myservice::shutdown() {
  // Users inside the record only span one submission: wait them out, so
  // that nothing reaches the context once it starts to go.
  uint32_t prev = _rec->state.fetch_or(1);
  if (prev < 2) return;
  for (unsigned spins = 0; _rec->state.load() != 1; ++spins)
    if (spins >= 64) std::this_thread::yield();
}

live_rec* get_state(boost::asio::execution_context& ctx) {
  live_rec* rec = boost::asio::use_service<myservice>(ctx).record();
  rec->ref();
  return rec;
}

}  // namespace tulk::weak_executor_PRIV
