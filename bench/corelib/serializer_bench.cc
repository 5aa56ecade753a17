// Encodes and decodes a model snapshot of 10^7 points (10^5 chains of 100
// traced-looking points) through a std::stringbuf and prints the speed of
// both directions in MB/s of encoded bytes. Usage: serializer_bench [points]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const tulk::model_state state = make_state(points);

  std::string bytes;
  double enc_best = 1e9, dec_best = 1e9;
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
    const bool ok = back.load(in);
    dec_best = std::min(dec_best, seconds_since(t1));
    if (!ok || !(back == state)) {
      std::fprintf(stderr, "round trip failed\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("model_state: %zu points in %zu edges, %.1f MB encoded (%.2f bytes/point)\n", points,
              state.edges.size(), mb, static_cast<double>(bytes.size()) / static_cast<double>(points));
  std::printf("encode: %.3f s, %.0f MB/s (%.0f Mpoints/s)\n", enc_best, mb / enc_best,
              static_cast<double>(points) / enc_best / 1e6);
  std::printf("decode: %.3f s, %.0f MB/s (%.0f Mpoints/s)\n", dec_best, mb / dec_best,
              static_cast<double>(points) / dec_best / 1e6);
  return 0;
}
