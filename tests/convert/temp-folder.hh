// A fresh folder per test under the system's temporary folder, removed
// with its content at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace convert_test {

struct temp_folder {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("convert-test-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  temp_folder() { std::filesystem::create_directories(dir); }
  ~temp_folder() { std::filesystem::remove_all(dir); }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
};

}  // namespace convert_test
