// The close-up block of a cell: asked of the cube builder, waited for on
// the Tracer's timer, which the builder's completion report cancels.
#include <chrono>

#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

// Attempts count from 0, so there are eleven, with ten growing waits between them: 120 s after the
// first, 1200 s after the tenth.
constexpr int kLastAttempt = 10;
constexpr auto kLoadWait = std::chrono::seconds(1000);
constexpr int kRetryStepSeconds = 120;

}  // namespace

void Tracer::sleep_on_timer(fiber_ctx& ctx, std::chrono::seconds d) {
  _timer.expires_after(d);
  // Receives the cancellation as a code instead of an exception. It is not read, so callers cannot
  // tell a timeout from a cancel and must look at what the builder delivered.
  std::error_code ec;
  _timer.async_wait(yield(ctx, &ec));
}

void Tracer::get_closeup(const cell_offset& c, const std::array<double, 3>& centre, fiber_ctx& ctx) {
  for (int i = 0;; ++i) {
    const std::array<unsigned, 3> cur{_cube_hd_offset[0], _cube_hd_offset[1], _cube_hd_offset[2]};
    if (_cube_builder->build(static_cast<unsigned>(_chan_hd), hd_info(), centre, true, _cube_hd ? &cur : nullptr, true))
      sleep_on_timer(ctx, kLoadWait);
    // Empties the builder's queue; an entry with a url but no cube still counts, and clears the
    // block held for its channel.
    for (auto out = _cube_builder->get(); out.cube || !out.url.empty(); out = _cube_builder->get()) {
      print("cube_out: ", out.channel);
      if (out.channel == _chan_ds) {
        _cube_ds = std::move(out.cube);
      } else if (out.channel == _chan_hd) {
        _cube_hd = std::move(out.cube);
        _cube_hd_offset = out.offset;
      }
    }
    // The block held may belong to another cell, so its offset has to match too.
    if (_cube_hd && _cube_hd_offset == c) return;
    if (i == kLastAttempt) throw reported_error("failed to load cube");
    const int wait = (i + 1) * kRetryStepSeconds;
    print("retry in ", wait, "s");
    sleep_on_timer(ctx, std::chrono::seconds(wait));
  }
}

}  // namespace tulk::vivev
