// Runs a program as a child process with a changed environment and collects
// its exit status, stdout and stderr. For behaviour that a process fixes
// once (TULK_DEBUG, the directories, HOME) or that depends on where the
// executable lies. Call from one thread; the child is killed after the
// timeout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulk_test {

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out, err;
};

// A variable to set (value) or to remove (nullopt).
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// This process's environment with the changes applied, as NAME=value.
std::vector<std::string> changed_environment(const std::vector<EnvChange>& changes);

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<EnvChange>& env = {},
                      std::chrono::seconds timeout = std::chrono::seconds(20));

// The build directory (TULK_BUILD_DIR, set by ctest), or the folder above
// the running test program.
std::string build_dir();

}  // namespace tulk_test
