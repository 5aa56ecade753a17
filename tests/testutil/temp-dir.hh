// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. Not thread-safe; one owner.
#pragma once

#include <filesystem>
#include <string>

namespace tulk_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tulk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// Writes a whole file (binary), throwing on failure.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Reads a whole file (binary), throwing on failure.
std::string read_file(const std::filesystem::path& p);

}  // namespace tulk_test
