// Helpers of the cube builder tests: a test volume cut into lossless WebM
// cubes by vpxenc (edge cubes smaller), and a driver that collects a
// builder's events and results on the test's io_context.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "corelib/cube-builder.hh"
#include "cube_loader_fixtures.hh"
#include "testutil/temp-dir.hh"

namespace cube_builder_testing {

namespace fx = cube_fixtures;

// The part of a volume from (x0, y0, z0), at most c per axis.
inline fx::volume sub_volume(const fx::volume& v, std::array<unsigned, 3> o, std::array<unsigned, 3> c) {
  fx::volume s;
  s.w = std::min(c[0], v.w - o[0]);
  s.h = std::min(c[1], v.h - o[1]);
  s.d = std::min(c[2], v.d - o[2]);
  s.bits = v.bits;
  for (unsigned z = 0; z < s.d; z++)
    for (unsigned y = 0; y < s.h; y++)
      for (unsigned x = 0; x < s.w; x++) s.v.push_back(v.at(o[0] + x, o[1] + y, o[2] + z));
  return s;
}

inline std::string read_file(const fx::fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One WebM file of a volume (tagged "Tulk16to12" when asked).
inline std::string webm_bytes(const fx::volume& v, bool tag16to12 = false) {
  tulk_test::TempDir dir("tulk-cubes");
  const auto p = dir.path() / "c.webm";
  fx::vpxenc(p, v);
  if (tag16to12) fx::add_16to12_tag(p);
  return read_file(p);
}

// The cube files of a volume cut at cube size c, by the path the pattern
// "c_<u$x>_<u$y>_<u$z>.webm" gives them.
inline std::map<std::string, std::string> cut_into_cubes(const fx::volume& v, std::array<unsigned, 3> c,
                                                         bool tag16to12 = false) {
  std::map<std::string, std::string> files;
  for (unsigned z = 0; z < v.d; z += c[2])
    for (unsigned y = 0; y < v.h; y += c[1])
      for (unsigned x = 0; x < v.w; x += c[0])
        files["c_" + std::to_string(x) + "_" + std::to_string(y) + "_" + std::to_string(z) + ".webm"] =
            webm_bytes(sub_volume(v, {x, y, z}, c), tag16to12);
  return files;
}

inline const char* cube_pattern = "c_<u$x>_<u$y>_<u$z>.webm";

// Every event and result of a builder, re-armed after each event; safe when
// an event comes after the builder has gone.
struct driver {
  struct event {
    std::error_code ec;
    int progress;
  };
  std::vector<event> events;
  std::vector<tulk::cube_builder::Output> outputs;

  void arm(const std::shared_ptr<tulk::cube_builder>& b) {
    b->async_wait([this, w = std::weak_ptr<tulk::cube_builder>(b)](const std::error_code& ec, int progress) {
      auto b = w.lock();
      if (!b) return;
      events.push_back({ec, progress});
      for (auto o = b->get(); o.cube || !o.url.empty(); o = b->get()) outputs.push_back(std::move(o));
      arm(b);
    });
  }
  bool finished() const { return !events.empty() && events.back().progress == 1001; }
};

}  // namespace cube_builder_testing
