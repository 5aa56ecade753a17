// The values tulk-convert's command line gathers before a mode starts:
// the preparation's arguments, the server's, the cube encoder's options and
// the rest of the run's settings. Plain records.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tulk::convert {

// Handed to prepare_conversion.
struct SplitArgs {
  std::vector<std::string> files;
  std::array<double, 3> resolution{0, 0, 0};
  std::array<std::uint32_t, 3> cube_size{0, 0, 0};          // x 0: chosen automatically
  std::array<std::uint32_t, 3> downsample_factor{0, 0, 0};  // x 0: guessed
  double downsample_ratio = 0.003;
  std::string plugin;
  std::vector<std::string> plugin_args;
};

// Handed (moved) to resume_conversion.
struct ServerArgs {
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string repo;
  std::string api_prefix;  // empty: the upload side's default "/api/"
};

// Options of the cube encoder; unset fields take the encoder's defaults.
struct cube_enc_opts {
  std::optional<std::uint32_t> cq_level;
  std::optional<std::int32_t> cpu_used;
  std::optional<std::uint32_t> threads;
  std::optional<std::uint32_t> passes;
  std::optional<std::string> filter;  // command line of an external cube filter
  // The run's forced stop: an encode in flight gives up (stop-drop.hh).
  std::stop_token stop;
};

// The modes, in the order in which the first given one wins.
enum class convert_mode { conversion, compress, to_tiled, to_nrrd, hash, compare };

struct convert_args {
  convert_mode mode = convert_mode::conversion;
  SplitArgs split;
  ServerArgs server;
  cube_enc_opts enc;
  std::string config;
  std::optional<std::string> input_list;
  std::filesystem::path workdir;  // empty: the current directory
  unsigned jobs = 1;              // 0: one per processor
  double buffer_gib = 0;
  std::optional<std::filesystem::path> tiled;
  std::array<std::uint32_t, 2> tile_size{0, 0};  // --to-tiled W:H
  bool resume = false;                           // --continue
  bool yes = false;
  std::vector<std::string> positional;  // arguments after the options
};

}  // namespace tulk::convert
