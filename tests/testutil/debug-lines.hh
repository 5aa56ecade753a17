// Reading tulk::print's debug lines back in tests.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tulk_test {

// Turns debug lines on; call before the first tulk::print of the process
// (for instance from a namespace-scope initializer), which reads the switch.
inline bool enable_debug_lines() { return setenv("TULK_DEBUG", "1", 1) == 0; }

// The texts of the debug lines in captured stderr, without their colour
// and time prefix; other lines are skipped.
inline std::vector<std::string> debug_texts(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  const std::string close = "\x1b[0m]: ";
  for (std::string line; std::getline(in, line);) {
    auto pos = line.find(close);
    if (pos != std::string::npos) out.push_back(line.substr(pos + close.size()));
  }
  return out;
}

}  // namespace tulk_test
