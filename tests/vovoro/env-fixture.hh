// A server environment prepared in a fresh temporary configuration
// directory, for tests of the tables and their files. prepare() changes the
// working directory; the fixture changes it back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil/temp-dir.hh"
#include "vovoro/env.hh"

namespace tulk_test {

class EnvFixture : public ::testing::Test {
 protected:
  EnvFixture() : _cwd(std::filesystem::current_path()) {}
  ~EnvFixture() override { std::filesystem::current_path(_cwd); }

  // Writes a file into the configuration directory.
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir / name).parent_path());
    write_file(dir / name, text);
  }
  std::string get(const std::string& name) const { return read_file(dir / name); }

  // A new environment prepared in the directory.
  tulk::vovoro_env& prepare() {
    env = std::make_unique<tulk::vovoro_env>();
    env->prepare(dir.path().string());
    return *env;
  }

  // The message prepare() fails with; "(no error)" when it succeeds.
  std::string prepare_error() {
    try {
      prepare();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The names in the directory whose name starts with prefix.
  std::vector<std::string> entries(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::unique_ptr<tulk::vovoro_env> env;

 private:
  std::filesystem::path _cwd;
};

inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace tulk_test
