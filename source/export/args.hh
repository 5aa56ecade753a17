// What one run of tulk-export is asked to do: filled by the command line
// and the configuration file, then owned by the Exporter.
#pragma once

#include <cstdint>
#include <string>

namespace tulk::exporter {

struct export_args {
  std::string user;
  std::string password;  // empty: asked for at login
  std::string host;
  std::uint16_t port = 0;  // 0: not given
  std::string repo;
  std::string output;  // SWC file, split directory or raw archive
  std::uint32_t count = 0;  // commits to export; 0: all of them
  bool split = false;
  bool raw = false;
  bool compress = false;
};

}  // namespace tulk::exporter
