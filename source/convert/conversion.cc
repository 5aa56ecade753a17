#include "convert/conversion.hh"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "convert/conversion-helper.hh"
#include "corelib/print.hh"

namespace tulk::convert {

namespace {
// What a forced stop waits for the pools before it ends without them.
constexpr std::chrono::milliseconds kForcedStopWait{1000};
}  // namespace

void conversion_helper::run(std::uint64_t budget) {
  _cache = std::make_shared<cache_helper>(budget);
  if (_tiled_dir && !_tiled_dir->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*_tiled_dir, ec);
    if (ec) report("cannot create the tiled folder ", _tiled_dir->string(), ": ", ec.message());
  }
  boost::asio::post(_ctx, [this] {
    if (token.empty()) upload_catalog();
    else upload_cubes();
  });
  _enc.stop = _drop.get_token();
  _stop.on_stop = [this](unsigned level) {
    if (level < 2) return;
    _drop.request_stop();
    boost::asio::post(_ctx, [this] { _ctx.stop(); });
  };
  const auto save = [this] { accumulator->writecache(workdir / "downsample", false); };
  network_helper::before_fail = [save] {
    try {
      save();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  };
  _stop.start();
  std::exception_ptr failed;
  try {
    _ctx.run();
  } catch (...) {
    failed = std::current_exception();
  }
  network_helper::before_fail = nullptr;
  if (_drop.stop_requested() && !failed) {
    // A forced stop: the pools give their work up, but must not be waited
    // for beyond a moment (one libvpx call may encode many frames, a
    // filter or a disk may stall). Work still running is left behind: the
    // cache is saved and the process ends here, the engine still in use
    // by the pools, so nothing is destroyed under their feet.
    const bool ended = pools_end_within(kForcedStopWait);
    if (!ended) print("run: pool work left behind");
    save();
    if (!ended) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } else {
    // What the pools are doing is finished, but its results are not taken
    // any more; the cache is saved before and after, so a slow pool loses
    // nothing that a resumed run needs.
    save();
    _pool.join();
    _pool_io.join();
    save();
  }
  _stop.stop();
  _stop.join();
  if (failed) std::rethrow_exception(failed);
}

bool conversion_helper::pools_end_within(std::chrono::milliseconds limit) {
  std::promise<void> ended;
  auto done = ended.get_future();
  // Detached: when the limit passes first, the process ends with it.
  std::thread([this, ended = std::move(ended)]() mutable {
    _pool.join();
    _pool_io.join();
    ended.set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

void resume_conversion(const std::filesystem::path& workdir, const std::optional<std::filesystem::path>& tiled,
                       unsigned jobs, std::uint64_t budget, ServerArgs&& server, cube_enc_opts opts) {
  conversion_helper engine(tiled, jobs, std::move(server));
  engine.set_encoder_options(std::move(opts));
  engine.load_state(workdir);
  if (!engine.plugin.empty()) {
    resume_conversion_plugin(workdir, jobs, budget, ServerArgs{});
    return;
  }
  engine.run(budget);
}

}  // namespace tulk::convert
