// The sample mode (--sample): labelled patches of the repository's
// reconstruction and image data, written as one sample file. The file is
// created as "<path>.tmp" before the server is contacted, so a path that
// cannot be written fails at once; it replaces <path> only when complete.
#include <optional>
#include <system_error>

#include "corelib/print.hh"
#include "vivev/sample-collect.hh"
#include "vivev/temp-output.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

// The first tiled channel and the first single-file one, 1-based, each
// with its inverse transform and resolutions computed.
std::pair<std::uint64_t, std::uint64_t> first_channels(std::vector<cube_info>& cubes) {
  std::uint64_t hd = 0, ds = 0;
  for (std::size_t i = 0; i < cubes.size(); ++i) {
    cube_info& c = cubes[i];
    if (!c.xform.update_direction_inv()) report("no inverse");
    c.xform.update_resolution();
    if (c.is_pattern && hd == 0) hd = i + 1;
    if (!c.is_pattern && ds == 0) ds = i + 1;
  }
  if (hd == 0) throw reported_error("no high-definition channel found");
  if (ds == 0) throw reported_error("no down-sampled channel found");
  return {hd, ds};
}

}  // namespace

void Tracer::run_sample(fiber_ctx& ctx) {
  std::optional<TempOutput> out;
  try {
    out.emplace(_args.sample);
  } catch (const std::system_error& e) {
    print("sample file: ", e.what());
    throw reported_error("failed to write");
  }
  prepare(ctx);
  std::tie(_chan_hd, _chan_ds) = first_channels(_cubes);
  start_cube_builder();
  catch_up(ctx);

  SampleCollector collector(hd_info());
  collector.start(_model.lock_read());
  while (!collector.done()) {
    // Held while the fiber waits for the cube: nothing writes the model in
    // this mode.
    const edge_model::reader view = _model.lock_read();
    if (const auto block = collector.next_block(view)) {
      get_closeup(*block, collector.centre(), ctx);
      collector.sample_block(_cube_hd, _cube_hd_offset);
    }
  }

  try {
    trace::save(collector.samples(), out->stream());
    out->commit();
  } catch (const std::exception& e) {
    print("sample file: ", e.what());
    throw reported_error("failed to write");
  }
  drop_session();
}

}  // namespace tulk::vivev
