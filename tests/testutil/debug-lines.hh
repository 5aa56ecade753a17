// Debug lines (tulk::print) as test output. Including this header turns them
// on for the whole test program (TULK_DEBUG is set before main, since print
// reads it once); debug_texts/capture_debug give back the texts of the lines
// without their colour and time prefix, skipping any other output.
#pragma once

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/print.hh"
#include "testutil/stderr-capture.hh"

namespace tulk_test {

inline bool enable_debug_lines() { return ::setenv("TULK_DEBUG", "1", 1) == 0; }

inline const bool debug_lines_on = enable_debug_lines();

inline std::vector<std::string> debug_texts(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  const std::string_view close = tulk::_restore_color();
  for (std::string line; std::getline(in, line);) {
    auto pos = line.find(close);
    if (pos != std::string::npos) out.push_back(line.substr(pos + close.size()));
  }
  return out;
}

// The debug lines written while f runs.
inline std::vector<std::string> capture_debug(const std::function<void()>& f) {
  stderr_capture capture;
  f();
  return debug_texts(capture.take());
}

}  // namespace tulk_test
