// The snapshot cache when its folder cannot be made: a file stands where
// $XDG_CACHE_HOME/Tulk should be. The cache is then no cache (the empty
// path), nothing is written anywhere, and the load that asked goes on; once
// the folder can be made again the cache is back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fix/snapshot-cache.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;

// Set before main(): the process computes its cache folder once.
struct blocked_home {
  blocked_home() {
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    fs::create_directories(dir / "cache");
    std::ofstream(dir / "cache" / "Tulk") << "a file, not a folder";
  }
  tulk_test::TempDir dir{"tulk-fix-cache-folder"};
};
const blocked_home& home() {
  static const blocked_home h;
  return h;
}
const bool home_set = (home(), true);

std::size_t entries(const fs::path& d) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

TEST(SnapshotCacheFolder, AFileInItsPlaceMeansNoCacheAndNoWrites) {
  ASSERT_TRUE(home_set);
  const fs::path work = home().dir / "work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);  // an empty path must not write beside the program

  const fs::path p = tulk::snapshot_cache_path("127.0.0.1", 5000, "brain");
  EXPECT_TRUE(p.empty()) << p;
  std::istringstream snapshot("snapshot bytes");
  EXPECT_FALSE(tulk::save_cache_file(p, *snapshot.rdbuf()));
  const std::string bytes = "snapshot bytes";
  EXPECT_FALSE(tulk::save_cache_file(p, std::span<const char>(bytes.data(), bytes.size())));
  EXPECT_EQ(tulk::open_cache_file(p), nullptr);
  EXPECT_TRUE(tulk::drop_cache_file(p));
  EXPECT_EQ(entries(work), 0u);
  EXPECT_TRUE(fs::is_regular_file(home().dir / "cache" / "Tulk"));

  // The file gone, the same key has its place again.
  fs::remove(home().dir / "cache" / "Tulk");
  fs::create_directories(home().dir / "cache" / "Tulk");
  const fs::path again = tulk::snapshot_cache_path("127.0.0.1", 5000, "brain");
  EXPECT_EQ(again.parent_path().parent_path(), home().dir / "cache" / "Tulk");
  EXPECT_TRUE(tulk::save_cache_file(again, std::span<const char>(bytes.data(), bytes.size())));
  EXPECT_NE(tulk::open_cache_file(again), nullptr);
  fs::current_path(before);
}

}  // namespace
