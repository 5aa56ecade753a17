// The snapshot cache file: its key and path, whole-or-nothing writes and
// the files it refuses to read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "corelib/streambuf.hh"
#include "fix/snapshot-cache.hh"
#include "testutil/temp-dir.hh"
#include "xdg-homes.hh"

namespace {

namespace fs = std::filesystem;
using fix_testing::homes;

// Directory iteration has no specified order, so the names are sorted to make the comparison with
// a fixed list exact. Folders inside are named but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SnapshotCache, KeyIsTheFourPartsJoinedByOneBytes) {
  // The literals are split after \x01 because a hex escape takes in every hex digit that follows:
  // written together, the digits of the address or port, or the b of "brain", would become part of
  // the escape.
  EXPECT_EQ(tulk::snapshot_cache_key("127.0.0.1", 5000, "brain"),
            std::string("model_cache2\x01" "127.0.0.1\x01" "5000\x01" "brain"));
}

TEST(SnapshotCache, PathIsTheKeysDigestUnderTheCacheHome) {
  // SHA-256 of "model_cache2\x01localhost\x01" "443\x01r", from sha256sum.
  const fs::path p = tulk::snapshot_cache_path("localhost", 443, "r");
  EXPECT_EQ(p.parent_path().parent_path(), homes().cache() / "Tulk");
  EXPECT_EQ(p.filename().string(), "dae0e3a671f3d53ac7b19f56c8f8cf683cbf650e29bb3f06bc3142ca1f672aff");
  // The file sits one folder down, in a folder named by the first two digits of its own name:
  // dae0... goes into da.
  EXPECT_EQ(p.parent_path().filename().string(), "da");
  // Nothing has been saved yet, so asking for the path is what makes the folder.
  EXPECT_TRUE(fs::is_directory(p.parent_path()));
  EXPECT_FALSE(p.has_extension());
}

TEST(SnapshotCache, PortAndRepositoryGiveOtherFiles) {
  const auto a = tulk::snapshot_cache_path("h", 5000, "r");
  // Equal arguments must give equal paths, or the inequalities below would prove nothing.
  EXPECT_EQ(a, tulk::snapshot_cache_path("h", 5000, "r"));
  EXPECT_NE(a, tulk::snapshot_cache_path("h", 5001, "r"));
  EXPECT_NE(a, tulk::snapshot_cache_path("h", 5000, "s"));
  EXPECT_NE(a, tulk::snapshot_cache_path("g", 5000, "r"));
}

TEST(SnapshotCache, SavesTheRestOfTheStreamAndReplacesTheOldFile) {
  tulk_test::TempDir dir;
  const fs::path p = dir / "c";
  tulk_test::write_file(p, "old");
  std::string bytes(200'000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so zeros and
  // newlines are in the data too.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::stringbuf sb("skip" + bytes);
  // Moves the read position past "skip". The save must start there and not at the beginning:
  // 200,000 of the 200,004 bytes are expected in the file.
  sb.pubseekoff(4, std::ios_base::beg, std::ios_base::in);
  ASSERT_TRUE(tulk::save_cache_file(p, sb));
  EXPECT_EQ(tulk_test::read_file(p), bytes);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"c"});  // no temporary left
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SnapshotCache, AFailedWriteLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  tulk_test::TempDir dir;
  const fs::path p = dir / "c";
  tulk_test::write_file(p, "old");
  // Without write permission no name can be added to the folder, while its entries can still be
  // listed and read.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string bytes = "new";
  EXPECT_FALSE(tulk::save_cache_file(p, std::span<const char>(bytes)));
  // Restored before the checks, since removing the folder's entries later needs write permission
  // on it.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(tulk_test::read_file(p), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"c"});
}

TEST(SnapshotCache, OpensOnlyRegularFiles) {
  tulk_test::TempDir dir;
  EXPECT_EQ(tulk::open_cache_file(dir / "missing"), nullptr);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(tulk::open_cache_file(dir / "folder"), nullptr);
  tulk_test::write_file(dir / "file", "abc");
  auto sb = tulk::open_cache_file(dir / "file");
  ASSERT_NE(sb, nullptr);
  std::string got(3, '\0');
  EXPECT_EQ(sb->sgetn(got.data(), 3), 3);
  EXPECT_EQ(got, "abc");
}

TEST(SnapshotCache, DroppingRemovesTheFileAndToleratesNone) {
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "c", "x");
  EXPECT_TRUE(tulk::drop_cache_file(dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "c"));
  // True means that no file is left, not that this call removed one.
  EXPECT_TRUE(tulk::drop_cache_file(dir / "c"));
}

}  // namespace

namespace {

TEST(SnapshotCache, AFailedRenameLeavesNoTemporary) {
  tulk_test::TempDir dir;
  const fs::path p = dir / "c";
  fs::create_directory(p);
  tulk_test::write_file(p / "inside", "x");  // a non-empty folder cannot be replaced
  const std::string bytes = "new";
  // The folder itself is writable, so new bytes can be written beside c; what fails is putting
  // them in its place, because a file cannot be renamed onto a folder. The listing then shows that
  // the temporary was removed after that late failure.
  EXPECT_FALSE(tulk::save_cache_file(p, std::span<const char>(bytes)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"c"});
  EXPECT_EQ(tulk_test::read_file(p / "inside"), "x");
}

}  // namespace
