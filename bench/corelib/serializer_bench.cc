// Encodes and decodes a model snapshot of 10^7 points (10^5 chains of 100
// traced-looking points) through a std::stringbuf, and decodes it from a
// memory file's stream buffer, and prints the speed of both directions in
// MB/s of encoded bytes, in wall-clock and in this thread's CPU time (the
// machine may be shared). The floors, on the same bytes: a plain loop that
// reads them as one run of LEB128 varints into a ready array, and memcpy;
// and, for the memory a decode writes, building the decoded state's
// vectors at their sizes in fresh memory (allocation and page faults).
// Last, the decode into memory the process already holds (malloc told to
// keep what is freed), as a second load in a client.
// Usage: serializer_bench [points]
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"

#include "corelib/model.hh"

namespace {

std::uint64_t g_state = 0x1234567;
std::uint64_t next() {
  std::uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
std::int32_t step() { return static_cast<std::int32_t>(next() % 3001) - 1500; }  // about a unit and a half

tulk::model_state make_state(std::size_t points) {
  tulk::model_state m;
  m.commit_num = 123456;
  const std::size_t per_edge = 100;
  std::uint32_t id = 1;
  for (std::size_t left = points; left; ) {
    const std::size_t n = left < per_edge ? left : per_edge;
    tulk::model_state::edge e;
    tulk::node_attr p({static_cast<std::int32_t>(next() % (1u << 30)), static_cast<std::int32_t>(next() % (1u << 30)),
                       static_cast<std::int32_t>(next() % (1u << 28))},
                      0x3800 | 3);
    for (std::size_t i = 0; i < n; ++i) {
      e.nodes.push_back(id++);
      for (auto& c : p.ipos) c += step();
      if (next() % 50 == 0) p.misc ^= tulk::misc_examined;
      e.points.push_back(p);
    }
    m.edges.push_back(std::move(e));
    left -= n;
  }
  for (int i = 0; i < 1000; ++i) m.logs.push_back("log entry " + std::to_string(i));
  for (std::uint32_t i = 0; i < 10000; ++i) m.props.emplace_back(i * 97 + 1, "state=end");
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every byte as part of a varint, values into out; returns their count.
std::size_t plain_leb128(const std::string& bytes, std::vector<std::uint32_t>& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = p + bytes.size();
  std::uint32_t* o = out.data();
  while (p < end) {
    std::uint32_t v = *p & 0x7f;
    for (int shift = 7; *p++ & 0x80 && p < end; shift += 7) v |= static_cast<std::uint32_t>(*p & 0x7f) << (shift & 31);
    *o++ = v;
  }
  return static_cast<std::size_t>(o - out.data());
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct timing {
  double wall = 1e9, cpu = 1e9;
};

template <class F>
timing best_of_3(F f) {
  timing best;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_seconds();
    f();
    best.cpu = std::min(best.cpu, thread_cpu_seconds() - c0);
    best.wall = std::min(best.wall, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const tulk::model_state state = make_state(points);

  std::string bytes;
  double enc_best = 1e9, dec_best = 1e9, dec_cpu = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Write over a buffer of the final size, so that the string's growth is
    // not part of the figure.
    std::stringbuf out(bytes.empty() ? std::string() : std::string(bytes.size(), '\0'));
    const auto t0 = std::chrono::steady_clock::now();
    state.save(out);
    enc_best = std::min(enc_best, seconds_since(t0));
    bytes = out.str();

    std::stringbuf in(bytes);
    tulk::model_state back;
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_seconds();
    const bool ok = back.load(in);
    dec_cpu = std::min(dec_cpu, thread_cpu_seconds() - c1);
    dec_best = std::min(dec_best, seconds_since(t1));
    if (!ok || !(back == state)) {
      std::fprintf(stderr, "round trip failed\n");
      return 1;
    }
  }
  // A client decodes a GET.MODEL reply from a memory file.
  tulk::mutable_mem_file mf(false);
  mf.append(bytes);
  const tulk::mem_file file(std::move(mf));
  const timing mem_file_best = best_of_3([&] {
    auto sb = tulk::make_streambuf(tulk::mem_file(file));
    tulk::model_state back;
    if (!back.load(*sb) || back.commit_num != state.commit_num) std::exit(1);
  });
  std::vector<std::uint32_t> values(bytes.size());
  std::size_t nvalues = 0;
  const double leb_best = best_of_3([&] { nvalues = plain_leb128(bytes, values); }).wall;
  std::string copy(bytes.size(), '\1');
  const double memcpy_best = best_of_3([&] { std::memcpy(copy.data(), bytes.data(), bytes.size()); }).wall;
  if (copy != bytes) return 1;
  // The vectors a decode fills, at their sizes, zeroed in fresh memory.
  const timing touch_best = best_of_3([&] {
    tulk::model_state shaped;
    shaped.edges.resize(state.edges.size());
    for (std::size_t i = 0; i < state.edges.size(); ++i) {
      shaped.edges[i].nodes.resize(state.edges[i].nodes.size());
      shaped.edges[i].points.resize(state.edges[i].points.size());
    }
    if (shaped.edges.empty()) std::exit(1);
  });

  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  timing warm_best;
  for (int round = 0; round < 4; ++round) {  // the first grows the heap
    std::stringbuf in(bytes);
    tulk::model_state back;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_seconds();
    if (!back.load(in) || back.commit_num != state.commit_num) return 1;
    if (round == 0) continue;
    warm_best.cpu = std::min(warm_best.cpu, thread_cpu_seconds() - c0);
    warm_best.wall = std::min(warm_best.wall, seconds_since(t0));
  }

  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("model_state: %zu points in %zu edges, %.1f MB encoded (%.2f bytes/point)\n", points,
              state.edges.size(), mb, static_cast<double>(bytes.size()) / static_cast<double>(points));
  std::printf("encode: %.3f s, %.0f MB/s (%.0f Mpoints/s)\n", enc_best, mb / enc_best,
              static_cast<double>(points) / enc_best / 1e6);
  std::printf("decode: %.3f s (CPU %.3f s), %.0f MB/s (CPU %.0f MB/s, %.0f Mpoints/s)\n", dec_best, dec_cpu,
              mb / dec_best, mb / dec_cpu, static_cast<double>(points) / dec_best / 1e6);
  std::printf("decode from a memory file: %.3f s (CPU %.3f s), %.0f MB/s (CPU %.0f MB/s)\n", mem_file_best.wall,
              mem_file_best.cpu, mb / mem_file_best.wall, mb / mem_file_best.cpu);
  std::printf("decode into memory the process holds: %.3f s (CPU %.3f s), %.0f MB/s "
              "(CPU %.0f MB/s)\n",
              warm_best.wall, warm_best.cpu, mb / warm_best.wall, mb / warm_best.cpu);
  std::printf("floor, plain LEB128 loop (%zu values): %.3f s, %.0f MB/s; memcpy: %.3f s, %.0f MB/s\n", nvalues,
              leb_best, mb / leb_best, memcpy_best, mb / memcpy_best);
  std::printf("floor, the decoded vectors built in fresh memory: %.3f s (CPU %.3f s)\n", touch_best.wall,
              touch_best.cpu);
  std::printf("decode takes %.1f times the LEB128 loop, %.1f times memcpy; %.1f times the LEB128 loop and the fresh "
              "vectors together\n",
              dec_best / leb_best, dec_best / memcpy_best, dec_best / (leb_best + touch_best.wall));
  return 0;
}
