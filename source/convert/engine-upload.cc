// The conversion engine's server side: the catalog, cube and overview
// uploads, the pending poll, and the downsample cache saves.
#include <iostream>

#include "convert/catalog.hh"
#include "convert/conversion-helper.hh"
#include "convert/cube-encode.hh"
#include "convert/mem-file-buf.hh"
#include "convert/pending-list.hh"
#include "corelib/print.hh"

namespace tulk::convert {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A refused answer as the run's error: its body (quoted), or its status
// line when the body says nothing.
[[noreturn]] void refused(const std::string& body, const network_helper::response_header& h) {
  std::string text = quote_body(body);
  // find_first_not_of also gives npos for an empty string, so a quoted text that is empty or all
  // spaces falls back to the status line, for example "502 Bad Gateway".
  if (text.find_first_not_of(' ') == std::string::npos)
    text = std::to_string(h.result_int()) + " " + std::string(h.reason());
  throw std::runtime_error(text);
}

}  // namespace

api_account conversion_helper::account() const { return {_server.api_prefix, _server.repo, _server.password}; }

void conversion_helper::upload_catalog() {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  std::cerr << "upload catalog ..." << std::flush;
  offload(_pool, [this]() -> std::function<void()> {
    catalog_geometry g{.spp = spp, .nx = nx, .ny = ny, .nz = nz, .cx = cx, .cy = cy, .cz = cz, .dsx = dsx,
                       .dsy = dsy, .dsz = dsz, .dnx = dnx, .dny = dny, .dnz = dnz, .resolution = resolution,
                       .max_fraction = accumulator->max_value().second};
    mem_file_out out(tulk::mutable_mem_file(false));
    write_catalog(out, g);
    // Flushing first pushes buffered text out, so that a late write failure shows in the stream
    // state tested next, before take() hands the file on.
    out.flush();
    if (!out) report("failed to write catalog");
    tulk::mem_file text = out.take();
    return [this, text] {
      _net.do_session(catalog_put(account(), text,
                                  [this](std::string body, const network_helper::response_header& h) {
                                    if (h.result_int() != 200) refused(body, h);
                                    // The token goes into a one-line record: nothing else.
                                    if (body.empty() || body.size() > 512 ||
                                        body.find_first_of("\r\n", 0) != std::string::npos ||
                                        quote_body(body) != body)
                                      report("the server gave an unusable token");
                                    // The record is written before the move, since body holds no
                                    // dependable text afterwards. upload_cubes comes last so that
                                    // token is already set when it runs.
                                    write_log<true>("token %s\n", body);
                                    token = std::move(body);
                                    std::cerr << "   DONE\n";
                                    upload_cubes();
                                  }),
                      _ctx.get_executor());
    };
  });
}

void conversion_helper::upload_cube(const job_id& id, const job_ptr& job, tulk::mem_file file) {
  const auto t0 = clock::now();
  // The length is read here because file is moved into the request below; the callback needs it
  // for the statistics.
  const std::uint64_t size = file.length();
  _net.do_session(data_put(account(), id, std::move(file),
                           [this, id, job, t0, size](std::string body, const network_helper::response_header& h) {
                             if (h.result_int() != 200) refused(body, h);
                             const std::string path = id.format();
                             write_log<false>("cube-ready %s\n", path);
                             // Integer division drops the remainder, so a size of 1999 bytes
                             // prints as 1K. The last time runs from t0, so it covers the upload
                             // and not the encoding.
                             print("cube finish: ", path, "\n    stats: ", job->read_us / 1000, "ms/",
                                   duration_cast<milliseconds>(job->t_compress - job->t_start).count(), "ms ",
                                   job->hits.load(), "/", job->tiles.load(), " ", job->encode_ms, "ms ",
                                   size / 1000, "K ", duration_cast<milliseconds>(clock::now() - t0).count(),
                                   "ms");
                           }),
                  _ctx.get_executor());
}

void conversion_helper::poll_pending() {
  print("get pending");
  _net.do_session(pending_get(account(), _pending_seq,
                              [this](tulk::mem_file body, const network_helper::response_header& h) {
                                if (h.result_int() != 200) report("asdf");
                                const cube_grid grid{nx, ny, nz, cx, cy, cz, spp};
                                mem_file_in in(std::move(body));
                                std::vector<job_id> batch = read_pending(in, grid, _pending_seq);
                                for (const job_id& id : batch) add_needed(id, false);
                                // The same batch is walked a second time, backwards: ids A, B, C
                                // go to add_needed as A, B, C and then to add_suggested as C, B,
                                // A.
                                for (auto it = batch.rbegin(); it != batch.rend(); ++it) add_suggested(*it);
                                upload_cubes();
                              }),
                  _ctx.get_executor());
}

void conversion_helper::upload_downsample() {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  // One round at a time: an older volume must never land after a newer one.
  if (_volumes_in_flight) {
    _volumes_again = true;
    return;
  }
  std::cerr << "upload downsample ..." << std::flush;
  _busy_pool += 2;
  // Two per round, one for the maximum volume and one for the mean. Each goes through
  // upload_volume and is counted down once settled; _busy_pool likewise drops once per offloaded
  // step.
  _volumes_in_flight = 2;
  // The versions are copied on the loop because the upload callback assigns the members; the pool
  // lambda works on the values from the start of the round.
  const std::uint64_t mip = mip_version, avg = avg_version;
  offload(_pool, [this, mip, avg]() -> std::function<void()> {
    std::promise<std::vector<std::uint16_t>> samples;
    auto future = samples.get_future();
    auto [version, mip_file] = accumulator->downsample(samples, _enc, mip, avg, 0);
    // get() waits until the promise is fulfilled. The vector sits behind a shared_ptr because
    // std::function copies its captures, and copying the pointer leaves the samples where they
    // are.
    auto mean = std::make_shared<std::vector<std::uint16_t>>(future.get());
    return [this, version, mip_file, mean] {
      --_busy_pool;
      // The fields are x, y, z, ch and _type, so this id formats as "ch00-mip.webm" and the one
      // ending in 3 as "ch00-avg.webm".
      upload_volume(job_id{0, 0, 0, 0, 2}, mip_file, version);
      // The mean volume is encoded once its samples are there; no pool
      // thread waits for another.
      offload(_pool, [this, version, mean]() -> std::function<void()> {
        tulk::mem_file avg_file;
        if (!mean->empty()) {
          cube_enc_opts o = _enc;
          o.threads = 2;
          // The depth follows from the sample count: 1,048,576 samples at 256 by 128 give 32
          // slices.
          avg_file = convert_webm(mean->data(), dnx, dny, static_cast<std::uint32_t>(mean->size() / dnx / dny), o);
        }
        return [this, version, avg_file] {
          --_busy_pool;
          upload_volume(job_id{0, 0, 0, 0, 3}, avg_file, version);
        };
      });
    };
  });
  upload_cubes();
}

void conversion_helper::upload_volume(job_id id, tulk::mem_file file, std::uint64_t version) {
  // A volume without a file still has to be counted down; otherwise the count would stay above
  // zero and later rounds would be put off for good.
  if (!file) return volume_settled();
  const bool is_mip = id._type == 2;
  _net.do_session(data_put(account(), id, std::move(file),
                           [this, is_mip, version](std::string body, const network_helper::response_header& h) {
                             // The version is stored after acceptance, so the next round passes
                             // downsample the last version the server took.
                             if (h.result_int() != 200) refused(body, h);
                             write_log<false>(is_mip ? "downsample-ready %lu:mip\n" : "downsample-ready %lu:avg\n",
                                              version);
                             (is_mip ? mip_version : avg_version) = version;
                             std::cerr << "   DONE\n";
                             volume_settled();
                           }),
                  _ctx.get_executor());
  upload_cubes();
}

void conversion_helper::volume_settled() {
  // The count goes 2, 1, 0, and the flag is looked at on reaching 0. exchange clears it before the
  // new round starts, so a request made during that round is seen afresh.
  if (--_volumes_in_flight == 0 && std::exchange(_volumes_again, false)) upload_downsample();
}

void conversion_helper::save_cache() {
  offload(_pool_io, [this]() -> std::function<void()> {
    accumulator->writecache(workdir / "downsample", false);
    return {};
  });
}

}  // namespace tulk::convert
