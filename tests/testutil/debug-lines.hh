// Debug lines (tulk::print) as test output: including this header turns
// them on for the whole test program (TULK_DEBUG is set before main, as
// print reads it once), and capture_debug collects the texts of the lines
// written while a function runs, without their colour and time prefix.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tulk_test {

inline const bool debug_lines_on = [] {
  ::setenv("TULK_DEBUG", "1", 1);
  return true;
}();

inline std::vector<std::string> capture_debug(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = err.substr(start, nl - start);
    const std::size_t text = line.find("]: ");
    lines.push_back(text == std::string::npos ? line : line.substr(text + 3));
  }
  return lines;
}

}  // namespace tulk_test
