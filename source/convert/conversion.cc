#include "convert/conversion.hh"

#include "convert/conversion-helper.hh"
#include "corelib/print.hh"

namespace tulk::convert {

void resume_conversion(const std::filesystem::path& workdir, const std::optional<std::filesystem::path>& tiled,
                       unsigned jobs, std::uint64_t budget, ServerArgs&& server, cube_enc_opts opts) {
  conversion_helper engine(tiled, jobs, server);
  engine.set_encoder_options(std::move(opts));
  engine.load_state(workdir);
  if (!engine.plugin.empty()) {
    resume_conversion_plugin(workdir, jobs, budget, std::move(server));
    return;
  }
  // The state is loaded and locked; converting and uploading it is the
  // engine's run, which this build lacks. The lock goes with the engine.
  report("the conversion engine is not available in this build");
}

}  // namespace tulk::convert
