// The evaluate mode (-E): existing unproofread nodes scored cube by cube,
// those judged correct committed as proofreading marks.
#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {

void Tracer::run_evaluate(fiber_ctx& ctx) {
  prepare(ctx);
  throw reported_error("evaluation is not available yet");
}

}  // namespace tulk::vivev
