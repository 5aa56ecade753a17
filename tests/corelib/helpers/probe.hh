// Runs the corelib probe (tests/corelib/helpers/corelib-probe.cc) as a child,
// in place or from a copy in a chosen folder, and reads its key=value lines.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/run-child.hh"

namespace corelib_probe {

inline std::string helpers_dir() { return tulk_test::build_dir() + "/tests/helpers"; }
inline std::string probe_path() { return helpers_dir() + "/corelib-probe"; }

// Copies the probe into root/<folder> and returns the copy's path.
inline std::string copy_probe(const std::filesystem::path& root, const std::string& folder) {
  const auto dir = root / folder;
  std::filesystem::create_directories(dir);
  const auto to = dir / "corelib-probe";
  std::filesystem::copy_file(probe_path(), to, std::filesystem::copy_options::overwrite_existing);
  return to.string();
}

// A copy finds the core library through this, not through its run path.
inline std::vector<tulk_test::EnvChange> with_libs(std::vector<tulk_test::EnvChange> env = {}) {
  env.emplace_back("LD_LIBRARY_PATH", tulk_test::build_dir() + "/lib");
  return env;
}

inline std::map<std::string, std::string> key_values(const std::string& out) {
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

}  // namespace corelib_probe
