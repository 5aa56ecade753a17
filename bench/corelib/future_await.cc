// Costs of the asynchronous primitives: a promise/future pair consumed by a
// continuation, and a future awaited inside a fiber, on one io_context
// thread (no cross-thread wake-ups in the figures).
#include "corelib/fiber.hh"
#include "corelib/future.hh"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

namespace {

// Result set first, then the continuation installed: one post.
void BM_ContinuationResultFirst(benchmark::State& state) {
  boost::asio::io_context io(1);
  auto ex = io.get_executor();
  long sum = 0;
  for (auto _ : state) {
    tulk::promise<int> p;
    tulk::future<int> f = p.get_future();
    std::move(p).set(1);
    std::move(f).async_wait(ex, [&sum](tulk::likely<int>&& r) { sum += r.get(); });
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ContinuationResultFirst);

// Continuation parked first (with its weak executor), then the result.
void BM_ContinuationParkedFirst(benchmark::State& state) {
  boost::asio::io_context io(1);
  auto ex = io.get_executor();
  long sum = 0;
  for (auto _ : state) {
    tulk::promise<int> p;
    p.get_future().async_wait(ex, [&sum](tulk::likely<int>&& r) { sum += r.get(); });
    std::move(p).set(1);
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ContinuationParkedFirst);

// One fiber awaits state.range(0) futures, each fulfilled from a handler
// that runs while the fiber is parked.
void BM_FiberAwait(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  boost::asio::io_context io(1);
  for (auto _ : state) {
    tulk::future<int> done = tulk::spawn(io.get_executor(), [&](tulk::fiber_ctx& ctx) {
      int sum = 0;
      for (int i = 0; i < n; ++i) {
        tulk::promise<int> p;
        tulk::future<int> f = p.get_future();
        boost::asio::post(io, [p = std::move(p)]() mutable { std::move(p).set(1); });
        sum += tulk::fiber<int>(ctx.executor, std::move(f)).async_wait(tulk::yield(ctx));
      }
      return sum;
    });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FiberAwait)->Arg(1000);

// Spawning a fiber and running it to its end.
void BM_FiberSpawn(benchmark::State& state) {
  boost::asio::io_context io(1);
  for (auto _ : state) {
    tulk::future<int> f = tulk::spawn(io.get_executor(), [](tulk::fiber_ctx&) { return 1; });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FiberSpawn);

}  // namespace

BENCHMARK_MAIN();
