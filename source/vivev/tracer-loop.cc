// The tracing loop: loose ends vote for close-up cells, the best cell
// that conflicts with no running job is traced on the pool, and each
// job's patch is committed with its "traced=" mark.
#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {

cell_offset Tracer::to_offset(const std::array<double, 3>& pos) const { return vivev::to_offset(hd_info(), pos); }

std::array<double, 3> Tracer::cell_centre(const cell_offset& c) const { return vivev::cell_centre(hd_info(), c); }

void Tracer::vote(const std::array<double, 3>& pos, const std::array<double, 3>& dir, int weight) {
  _cells.vote(hd_info(), pos, dir, weight);
}

void Tracer::run_impl(fiber_ctx& ctx, const std::function<void(trace::ConnectAlg&)>&) {
  prepare(ctx);
  throw reported_error("tracing is not available yet");
}

}  // namespace tulk::vivev
