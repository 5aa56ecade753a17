// Capturing standard error in tests, released also when an ASSERT leaves
// the test early (gtest allows one capture at a time).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tulk_test {

class stderr_capture {
 public:
  stderr_capture() { testing::internal::CaptureStderr(); }
  ~stderr_capture() {
    if (!_taken) take();
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  // What was written since the capture began; ends the capture.
  std::string take() {
    _taken = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool _taken = false;
};

}  // namespace tulk_test
