#include "vivev/tracer.hh"

#include <exception>
#include <iostream>
#include <thread>

#include "corelib/print.hh"
#include "corelib/tls-context.hh"

namespace tulk::vivev {
namespace {

unsigned pool_threads() { return std::thread::hardware_concurrency() + 1; }

}  // namespace

Tracer::Tracer(Args&& args)
    : _pool(pool_threads()),
      _ssl_ctx(connection::client_tls_context()),
      _strand(_pool.get_executor()),
      _timer(_io_ctx),
      _args(std::move(args)) {}

// Pool jobs hold references to the model and the other members, which go
// before the pool itself does: let running jobs end first.
Tracer::~Tracer() { _pool.join(); }

future<int> Tracer::run() {
  return spawn(_io_ctx.get_executor(), [this](fiber_ctx& ctx) {
    fiber_PRIV::change_executor(ctx.c, _io_ctx.get_executor());
    return run_body(ctx);
  });
}

bool Tracer::mode_commits() const noexcept {
  if (!_args.import_file.empty() || _args.benchmark || _args.evaluate || _args.reset) return true;
  return _args.sample.empty();
}

int Tracer::run_body(fiber_ctx& ctx) {
  int result = -1;
  try {
    if (!_args.import_file.empty())
      run_import(ctx);
    else if (_args.benchmark)
      run_benchmark(ctx);
    else if (_args.evaluate)
      run_evaluate(ctx);
    else if (_args.reset)
      run_reset(ctx);
    else if (!_args.sample.empty())
      run_sample(ctx);
    else
      run_impl(ctx);
    result = 0;
  } catch (const fiber_PRIV::unwind&) {
    throw;
  } catch (const std::exception& e) {
    // One write, so the line stays whole beside the pool's output.
    std::cerr << str_glue("fatal: ", e.what(), '\n').str() << std::flush;
  }
  drop_session();
  return result;
}

void Tracer::drop_session() {
  _conn.reset();
  _server.reset();
  _timer.cancel();
}

}  // namespace tulk::vivev
