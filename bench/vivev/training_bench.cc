// The training side of tulk-vivev: inflating stored patches (MB/s of
// patch data) and the trainer's producers (batches/s) at 1, 2, 4 and all
// cores, and --sample's patch collection (patches/s) on one block.
// Floors, measured in the same run: one-shot zlib inflates of the same
// patches on the same threads; per batch, 64 such inflates into the batch;
// for --sample, compressing the same number of patches alone on as many
// threads; and finding a block's points on a model of 10^6 points on the
// collector's grid beside a scan of every point.
//
//   bench_vivev_training_bench [SECONDS_PER_POINT]
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fix/graph/edge-model.hh"
#include "vivev/sample-collect.hh"
#include "vivev/sample-zlib.hh"
#include "vivev/trace-interfaces.hh"
#include "vivev/train-batches.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace tulk::trace;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A tiled channel with the identity transform.
tulk::cube_info tiled_channel(std::array<std::uint32_t, 3> sizes, std::array<std::uint32_t, 3> cube_sizes) {
  tulk::cube_info hd;
  hd.sizes = sizes;
  hd.cube_sizes = cube_sizes;
  hd.is_pattern = true;
  hd.xform.update_direction_inv();
  return hd;
}

void commit(tulk::edge_model& m, tulk::delta<tulk::add_patch_>&& d) {
  {
    tulk::edge_model::loader ld(m);
    if (!m.load<tulk::add_patch_>(1, std::move(d))) std::abort();
  }
  tulk::edge_model::updater up(m);
  if (!up.apply()) std::abort();
}

// Patches like those of a 16-bit image: a ramp with 8 bits of noise.
std::vector<CompressedSample> stored_patches(std::size_t n) {
  std::mt19937 g(3);
  std::vector<CompressedSample> out;
  std::vector<float> p(kPatchSize);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t i = 0; i < kPatchSize; ++i)
      p[i] = static_cast<float>((1000 + i % 48 + 2 * (i / 48 % 48) + 300 * (i / 2304) + g() % 256) / 65535.0);
    out.push_back({compress_zlib(p.data(), kPatchBytes), static_cast<std::int32_t>(s % 3) - 1});
  }
  return out;
}

bool raw_inflate(float* dest, const std::vector<std::uint8_t>& src) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(src.data());
  z.avail_in = static_cast<uInt>(src.size());
  z.next_out = reinterpret_cast<Bytef*>(dest);
  z.avail_out = static_cast<uInt>(kPatchBytes);
  const int r = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

// Runs work(thread) on n threads for about `seconds`; units done per second.
template <class F>
double rate(unsigned threads, double seconds, F work) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> ts;
  const auto t0 = clock_type::now();
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      std::uint64_t n = 0;
      for (std::size_t i = t; !stop; ++i) n += work(t, i);
      done += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(done) / seconds_since(t0);
}

std::vector<unsigned> thread_counts() {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> out;
  for (unsigned n : {1u, 2u, 4u})
    if (n < all) out.push_back(n);
  out.push_back(all);
  return out;
}

void inflate_rates(const std::vector<CompressedSample>& s, double seconds) {
  std::printf("\ninflate of stored patches (MB/s of patch data)\n%-8s %12s %12s %8s\n", "threads", "floor", "ours",
              "ratio");
  for (unsigned t : thread_counts()) {
    std::vector<std::vector<float>> bufs(t, std::vector<float>(kPatchSize));
    const double floor = rate(t, seconds, [&](unsigned th, std::size_t i) {
      return raw_inflate(bufs[th].data(), s[i % s.size()].data) ? 1 : 0;
    });
    const double ours = rate(t, seconds, [&](unsigned th, std::size_t i) {
      return decompress_zlib(bufs[th].data(), kPatchBytes, s[i % s.size()].data) ? 1 : 0;
    });
    const double mb = kPatchBytes / 1e6;
    std::printf("%-8u %12.0f %12.0f %8.2f\n", t, floor * mb, ours * mb, floor / ours);
  }
}

void producer_rates(const std::vector<CompressedSample>& s, double seconds) {
  std::printf("\ntraining batches of 64 patches (batches/s)\n%-8s %12s %12s %8s %8s\n", "threads", "floor", "ours",
              "ratio", "peak q");
  for (unsigned t : thread_counts()) {
    // Floor: a batch that only inflates its 64 patches into its slots.
    const double floor = rate(t, seconds, [&](unsigned, std::size_t i) {
      std::vector<float> batch(kBatchSize);
      for (std::size_t k = 0; k < kBatchSlots; ++k)
        if (!raw_inflate(&batch[k * kSlotSize], s[(i * kBatchSlots + k) % s.size()].data)) std::abort();
      return 1;
    });
    BatchQueue q(s.size(), 0, kQueuedPerProducer * t);
    std::vector<std::unique_ptr<BatchMaker>> makers;
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < t; ++i) {
      makers.push_back(std::make_unique<BatchMaker>(s, q, i + 1, 100 + i));
      ts.emplace_back([m = makers.back().get()] { m->run(); });
    }
    // Let the queue fill, then time the steady state.
    for (std::size_t i = 0; i < q.capacity(); ++i) q.pop();
    std::uint64_t n = 0;
    const auto t0 = clock_type::now();
    while (seconds_since(t0) < seconds) {
      q.pop();
      ++n;
    }
    const double ours = static_cast<double>(n) / seconds_since(t0);
    q.stop();
    for (auto& th : ts) th.join();
    std::printf("%-8u %12.1f %12.1f %8.2f %8zu\n", t, floor, ours, floor / ours, q.peak());
  }
}

// --sample's work on one block: three lines of 1500 points in a 96^3
// image, about 3000 labelled and as many background patches.
void sample_rate() {
  const tulk::cube_info hd = tiled_channel({96, 96, 96}, {32, 32, 32});
  tulk::cube c(tulk::cube_type::u16, hd.sizes);
  std::mt19937 g(5);
  for (std::uint32_t z = 0; z < 96; ++z)
    for (std::uint32_t y = 0; y < 96; ++y)
      for (std::uint32_t x = 0; x < 96; ++x) {
        const auto v = static_cast<std::uint16_t>(1000 + x + 2 * y + 300 * z + g() % 256);
        std::memcpy(c.data() + z * c.zstride() + y * c.ystride() + 2 * x, &v, 2);
      }
  tulk::edge_model m;
  tulk::delta<tulk::add_patch_> d;
  for (double y : {40.0, 42.0, 62.0}) {
    std::uint32_t parent = 0;
    for (int i = 0; i < 1500; ++i) {
      d.nodes.emplace_back(tulk::node_attr(28 + 32.0 * i / 1499, y, 48), parent);
      parent = static_cast<std::uint32_t>(d.nodes.size());
    }
  }
  commit(m, std::move(d));
  tulk::vivev::SampleCollector sc(hd);
  sc.start(m.lock_read());
  const auto t0 = clock_type::now();
  while (!sc.done()) {
    const auto view = m.lock_read();
    if (const auto b = sc.next_block(view)) sc.sample_block(c, *b);
  }
  const double ours = seconds_since(t0);
  const std::size_t n = sc.samples().size();
  // Floor: the gzip form of as many patches, nothing else, on as many
  // threads as the collector uses.
  std::vector<float> p(kPatchSize);
  cut_patch(c, {48, 48, 48}, p);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0}, bytes{0};
  const auto t1 = clock_type::now();
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      while (next++ < n) bytes += compress_zlib(p.data(), kPatchBytes).size();
    });
  for (auto& t : ts) t.join();
  const double floor = seconds_since(t1);
  std::printf("\n--sample on one block (patches/s)\n%-10s %12s %12s %8s\n", "patches", "floor", "ours", "ratio");
  std::printf("%-10zu %12.0f %12.0f %8.2f   (%u threads, %.0f bytes a patch)\n", n, n / floor, n / ours,
              ours / floor, threads, static_cast<double>(bytes.load()) / static_cast<double>(n));
}

// Finding a block's points on a large model: the grid beside a scan of
// every point per block (the floor: one pass over the points).
void block_search(std::size_t points) {
  const tulk::cube_info hd = tiled_channel({100000, 100000, 10000}, {64, 64, 16});
  tulk::edge_model m;
  tulk::delta<tulk::add_patch_> d;
  std::mt19937 g(9);
  std::uniform_real_distribution<double> start(0, 20000), step(-2, 2);
  while (d.nodes.size() < points) {
    double x = start(g), y = start(g), z = start(g) / 10;
    std::uint32_t parent = 0;
    for (int i = 0; i < 200; ++i) {
      d.nodes.emplace_back(tulk::node_attr(x += step(g), y += step(g), z += step(g)), parent);
      parent = static_cast<std::uint32_t>(d.nodes.size());
    }
  }
  commit(m, std::move(d));
  const auto view = m.lock_read();
  auto t0 = clock_type::now();
  double sum = 0;
  for (const auto& [id, e] : view._edges)
    for (const auto& p : e.points) sum += p.x();
  const double floor = seconds_since(t0);
  auto passes = [&](tulk::vivev::SampleCollector::point_search how, int n) {
    tulk::vivev::SampleCollector sc(hd, 1, how);
    const auto t = clock_type::now();
    sc.start(view);
    const double setup = seconds_since(t);
    const auto t1 = clock_type::now();
    for (int i = 0; i < n && !sc.done(); ++i) sc.next_block(view);
    return std::pair{setup, seconds_since(t1) / n};
  };
  const auto [grid_setup, grid] = passes(tulk::vivev::SampleCollector::point_search::grid, 2000);
  const auto [scan_setup, scan] = passes(tulk::vivev::SampleCollector::point_search::full_scan, 50);
  std::printf("\n--sample's points of a block, %zu points (seconds a pass)\n%-12s %12s %12s %12s\n", points,
              "floor scan", "grid", "full scan", "scan / grid");
  std::printf("%-12.6f %12.6f %12.6f %12.0f   (grid made in %.3f s; checksum %g)\n", floor, grid, scan, scan / grid,
              grid_setup, sum + scan_setup);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<CompressedSample> s = stored_patches(600);
  inflate_rates(s, seconds);
  producer_rates(s, seconds);
  sample_rate();
  block_search(1000000);
}
