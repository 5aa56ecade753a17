// A small program built against the install tree (pkg-config tulkcore) that
// drives cube builders on an io_context, with channels read from a catalog
// fetched by URL:
//   cube_builder_tool load OUTDIR CATALOG CH X Y Z     the block around world (x, y, z)
//   cube_builder_tool at OUTDIR CATALOG CH X Y Z       the block from voxel (x, y, z)
//   cube_builder_tool share OUTDIR CATALOG CH X Y Z    two builders, one block
//   cube_builder_tool replace OUTDIR CATALOG CH X Y Z CH2 X2 Y2 Z2
//                                   the first block replaced by the second at its first event
//   cube_builder_tool destroy CATALOG CH X Y Z         the builder destroyed after 1.5 s
// Prints "event B ok|stream P" per event of builder B, "output B CH OX OY OZ
// TYPE SX SY SZ URL" per result (TYPE "empty" for a failed block; voxels in
// OUTDIR/B-N.raw, rows packed), "same block" when both builders of share got
// one block, "replaced" (stderr) when the second request is made, and for
// destroy "destroyed in MS ms".
#include <corelib/cube-builder.hh>
#include <corelib/cube.hh>
#include <corelib/downloader.hh>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Runs the context until done() or 30 s have passed.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = clock_type::now() + 30s;
  while (!done() && clock_type::now() < deadline) io.run_for(10ms);
  return done();
}

std::vector<tulk::cube_info> fetch_catalog(boost::asio::io_context& io, const std::string& url) {
  tulk::downloader dl(io.get_executor(), std::string(url));
  std::unique_ptr<tulk::Streambuf> file;
  bool done = false;
  dl.async_wait([&](const std::error_code&, int) {
    file = dl.get().first;
    done = true;
  });
  if (!run_until(io, [&] { return done; }) || !file) throw std::runtime_error("cannot fetch catalog");
  std::istream in(file.get());
  std::vector<tulk::cube_info> channels;
  std::vector<tulk::mesh_info> meshes;
  tulk::parse_catalog(in, channels, meshes, url);
  for (auto& c : channels) c.xform.update_direction_inv();
  return channels;
}

// One builder, its events and results.
struct driven {
  int number;
  std::string outdir;
  std::shared_ptr<tulk::cube_builder> builder;
  std::vector<tulk::cube_builder::Output> outputs;
  int last_progress = -1;
  std::function<void()> on_event;

  driven(boost::asio::io_context& io, int n, std::string dir, boost::asio::thread_pool& pool)
      : number(n), outdir(std::move(dir)), builder(std::make_shared<tulk::cube_builder>(io.get_executor(), pool)) {
    arm();
  }
  void arm() {
    builder->async_wait([this](const std::error_code& ec, int progress) {
      std::cout << "event " << number << ' ' << (ec ? "stream" : "ok") << ' ' << progress << '\n';
      last_progress = progress;
      for (auto o = builder->get(); o.cube || !o.url.empty(); o = builder->get()) take(std::move(o));
      if (on_event) on_event();
      arm();
    });
  }
  void take(tulk::cube_builder::Output&& o) {
    std::cout << "output " << number << ' ' << o.channel << ' ' << o.offset[0] << ' ' << o.offset[1] << ' '
              << o.offset[2] << ' ';
    if (!o.cube) {
      std::cout << "empty 0 0 0 " << o.url << '\n';
    } else {
      const auto s = o.cube.sizes();
      std::cout << static_cast<unsigned>(o.cube.type()) << ' ' << s[0] << ' ' << s[1] << ' ' << s[2] << ' ' << o.url
                << '\n';
      if (!outdir.empty()) {
        std::ofstream out(outdir + "/" + std::to_string(number) + "-" + std::to_string(outputs.size()) + ".raw",
                          std::ios::binary);
        const auto row = static_cast<std::streamsize>(std::uint64_t{s[0]} * tulk::cube_type_bytes(o.cube.type()));
        for (std::uint32_t z = 0; z < s[2]; z++)
          for (std::uint32_t y = 0; y < s[1]; y++)
            out.write(o.cube.data() + z * o.cube.zstride() + y * o.cube.ystride(), row);
      }
    }
    outputs.push_back(std::move(o));
  }
  bool finished() const { return last_progress == 1001; }
};

struct request {
  unsigned channel;
  std::array<double, 3> where;
};

request parse_request(const std::vector<std::string>& a, std::size_t at) {
  if (a.size() < at + 4) throw std::runtime_error("missing request arguments");
  return {static_cast<unsigned>(std::stoul(a[at])), {std::stod(a[at + 1]), std::stod(a[at + 2]), std::stod(a[at + 3])}};
}

void build(driven& d, const std::vector<tulk::cube_info>& channels, const request& r, bool at_voxel) {
  const auto& info = channels.at(r.channel);
  if (at_voxel) {
    d.builder->build(r.channel, info,
                     std::array<unsigned, 3>{static_cast<unsigned>(r.where[0]), static_cast<unsigned>(r.where[1]),
                                             static_cast<unsigned>(r.where[2])},
                     false);
  } else if (!d.builder->build(r.channel, info, r.where, false, nullptr, false)) {
    throw std::runtime_error("no block to build");
  }
}

int run(const std::vector<std::string>& a) {
  const std::string& mode = a.at(0);
  // The context outlives the builders and downloaders, and goes before the
  // library's own statics.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool(2);
  if (mode == "destroy") {
    const auto channels = fetch_catalog(io, a.at(1));
    auto d = std::make_unique<driven>(io, 0, "", pool);
    build(*d, channels, parse_request(a, 2), false);
    io.run_for(1500ms);  // the files are parked on the server by then
    long long ms = -1;
    boost::asio::post(io, [&] {
      const auto t0 = clock_type::now();
      d->builder.reset();
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    });
    run_until(io, [&] { return ms >= 0; });
    std::cout << "destroyed in " << ms << " ms\n";
    return 0;
  }

  const std::string& outdir = a.at(1);
  const auto channels = fetch_catalog(io, a.at(2));
  const request first = parse_request(a, 3);
  if (mode == "load" || mode == "at") {
    driven d(io, 0, outdir, pool);
    build(d, channels, first, mode == "at");
    return run_until(io, [&] { return d.finished(); }) ? 0 : 1;
  }
  if (mode == "share") {
    driven d0(io, 0, outdir, pool), d1(io, 1, outdir, pool);
    build(d0, channels, first, false);
    build(d1, channels, first, false);
    if (!run_until(io, [&] { return d0.finished() && d1.finished(); })) return 1;
    if (d0.outputs.size() == 1 && d1.outputs.size() == 1 && d0.outputs[0].cube &&
        d0.outputs[0].cube.get() == d1.outputs[0].cube.get())
      std::cout << "same block\n";
    return 0;
  }
  if (mode == "replace") {
    const request second = parse_request(a, 7);
    driven d(io, 0, outdir, pool);
    bool replaced = false;
    d.on_event = [&] {
      if (replaced) return;
      replaced = true;
      build(d, channels, second, false);
      std::cerr << std::string("replaced\n") << std::flush;
    };
    build(d, channels, first, false);
    if (!run_until(io, [&] { return replaced && d.finished(); })) return 1;
    // Nothing of the first request comes later.
    const auto until = clock_type::now() + 300ms;
    run_until(io, [&] { return clock_type::now() > until; });
    return 0;
  }
  throw std::runtime_error("unknown mode " + mode);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
      std::cerr << "usage: cube_builder_tool load|at|share|replace OUTDIR CATALOG CH X Y Z ...\n"
                   "       cube_builder_tool destroy CATALOG CH X Y Z\n";
      return 2;
    }
    const int status = run(args);
    std::cout << std::flush;
    return status;
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << "\n";
    return 1;
  }
}
