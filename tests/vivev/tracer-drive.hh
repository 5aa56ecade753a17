// Runs steps of a Tracer in a fiber of its own event loop, as the modes
// do, for tests and benchmarks that call the steps one by one.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "vivev/tracer.hh"

namespace vivev_testing {

// Runs body in a fiber on t's loop until the loop has no work left (the
// session is dropped after body); the text of what body threw, or "".
inline std::string drive(tulk::vivev::Tracer& t, const std::function<void(tulk::fiber_ctx&)>& body) {
  std::string error;
  tulk::spawn(t.io().get_executor(), [&](tulk::fiber_ctx& ctx) {
    tulk::fiber_PRIV::change_executor(ctx.c, t.io().get_executor());
    try {
      body(ctx);
    } catch (const tulk::fiber_PRIV::unwind&) {
      throw;
    } catch (const std::exception& e) {
      error = e.what();
    }
    t.drop_session();
    return 0;
  });
  t.io().run();
  t.io().restart();
  return error;
}

}  // namespace vivev_testing
