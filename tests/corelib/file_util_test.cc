/*
 * Checks the file helpers against real files in temporary folders: replacing a file while keeping
 * dated backups, writing a file atomically, testing what a path is, and turning an existing path
 * into a file URL. The backup tests share a fixture that fixes the time zone and can set a file's
 * modification time, since backup names are built from that time. They compare the complete list
 * of names in the folder, so a leftover temporary file fails them as surely as a missing backup.
 */
#include "corelib/file-util.hh"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;
using tulk_test::read_file;
using tulk_test::write_file;

// Local time three hours ahead of UTC, without needing time zone files.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX TZ strings the sign counts westward, so -3 means three hours ahead of UTC. tzset()
    // makes the C library take up the change.
    setenv("TZ", "XYZ-3", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // Sets the modification time with touch(1): 11:05:09 UTC, 14:05:09 local.
  void touch_march_3rd(const fs::path& p) {
    // The quotes keep a path with spaces in one piece for the shell.
    const std::string cmd = "touch -d '2021-03-03 11:05:09 UTC' '" + p.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::set<std::string> names() const {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(tmp.path())) n.insert(e.path().filename().string());
    return n;
  }

  tulk_test::TempDir tmp;
};

// The backup is named after the old file's modification time in local time, 14:05:09, which gives
// @140509. Using UTC would give @110509, and using the time of the rename would give today's date.
TEST_F(LocalTime, OldFileMovesToDatedBackup) {
  const auto accounts = tmp / "accounts";
  write_file(accounts, "old");
  touch_march_3rd(accounts);
  write_file(tmp / "accounts@new", "new");
  tulk::rename_with_backup((tmp / "accounts@new").c_str(), accounts.c_str());
  EXPECT_EQ(names(), (std::set<std::string>{"accounts", "accounts@2021-03-03@140509"}));
  EXPECT_EQ(read_file(accounts), "new");
  EXPECT_EQ(read_file(tmp / "accounts@2021-03-03@140509"), "old");
}

TEST_F(LocalTime, ExistingBackupsAreNeverOverwritten) {
  const auto accounts = tmp / "accounts";
  for (const char* version : {"v1", "v2", "v3", "v4"}) {
    // Every version gets the same time, so all backups compete for one name. The first round has
    // no file yet: v1 is backed up without a suffix, v2 as -1, v3 as -2, and v4 remains current.
    if (fs::exists(accounts)) touch_march_3rd(accounts);
    write_file(tmp / "accounts@new", version);
    tulk::rename_with_backup((tmp / "accounts@new").c_str(), accounts.c_str());
  }
  EXPECT_EQ(names(), (std::set<std::string>{"accounts", "accounts@2021-03-03@140509", "accounts@2021-03-03@140509-1",
                                            "accounts@2021-03-03@140509-2"}));
  EXPECT_EQ(read_file(accounts), "v4");
  EXPECT_EQ(read_file(tmp / "accounts@2021-03-03@140509"), "v1");
  EXPECT_EQ(read_file(tmp / "accounts@2021-03-03@140509-1"), "v2");
  EXPECT_EQ(read_file(tmp / "accounts@2021-03-03@140509-2"), "v3");
}

// A reader at any moment of a rewrite, like a start after a crash, finds
// the file: a version it cannot find would be taken for a fresh folder.
TEST_F(LocalTime, TheFileIsThereThroughoutARewrite) {
  const auto accounts = tmp / "accounts";
  write_file(accounts, "v0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, looks{0};
  std::thread watcher([&] {
    struct stat st;
    while (!done.load()) {
      // A single failed look is enough to show a gap between moving the old file away and putting
      // the new one in place.
      if (::stat(accounts.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  // The times are not set here, so many rewrites fall into the same second and depend on the
  // numbered suffixes as well.
  for (int i = 1; i <= 300; ++i) {
    write_file(tmp / "accounts@new", "v" + std::to_string(i));
    tulk::rename_with_backup((tmp / "accounts@new").c_str(), accounts.c_str());
  }
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(read_file(accounts), "v300");
  // The backups hold v0 to v299, and v300 is the file itself.
  EXPECT_EQ(names().size(), 301u);  // the file and 300 backups
}

TEST_F(LocalTime, NullFromOnlyMovesAside) {
  const auto accounts = tmp / "accounts";
  write_file(accounts, "old");
  touch_march_3rd(accounts);
  tulk::rename_with_backup(nullptr, accounts.c_str());
  EXPECT_EQ(names(), std::set<std::string>{"accounts@2021-03-03@140509"});
}

// With no old file there is nothing to back up, so no dated name may appear. A null source with an
// absent target must pass without an error.
TEST_F(LocalTime, MissingTargetIsOnlyRenamed) {
  write_file(tmp / "projects@new", "fresh");
  tulk::rename_with_backup((tmp / "projects@new").c_str(), (tmp / "projects").c_str());
  EXPECT_EQ(names(), std::set<std::string>{"projects"});
  EXPECT_EQ(read_file(tmp / "projects"), "fresh");
  tulk::rename_with_backup(nullptr, (tmp / "absent").c_str());  // nothing to do
  EXPECT_EQ(names(), std::set<std::string>{"projects"});
}

TEST_F(LocalTime, MissingSourceMovesNothing) {
  write_file(tmp / "accounts", "old");
  try {
    tulk::rename_with_backup((tmp / "accounts@new").c_str(), (tmp / "accounts").c_str());
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message names fsync(), so the call fails on the missing source; the unchanged folder
    // shows that the old file had not been moved aside by then.
    EXPECT_STREQ(e.what(), "fsync(): No such file or directory");
  }
  EXPECT_EQ(names(), std::set<std::string>{"accounts"});
}

// The first write finds no old version and so leaves just the file, readable and writable by its
// owner only. The second is large, to show that long content arrives whole, and moves the first to
// a backup.
TEST_F(LocalTime, WriteFileAtomicKeepsTheOldVersion) {
  const auto path = (tmp / "accounts").string();
  tulk::write_file_atomic(path, "first");
  EXPECT_EQ(names(), std::set<std::string>{"accounts"});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  touch_march_3rd(path);
  tulk::write_file_atomic(path, std::string(100000, 'x'));
  EXPECT_EQ(names(), (std::set<std::string>{"accounts", "accounts@2021-03-03@140509"}));
  EXPECT_EQ(read_file(path), std::string(100000, 'x'));
  EXPECT_EQ(read_file(tmp / "accounts@2021-03-03@140509"), "first");
}

TEST_F(LocalTime, WriteFileAtomicFailureLeavesNoTrace) {
  const auto path = (tmp / "no-such-folder" / "accounts").string();
  EXPECT_THROW(tulk::write_file_atomic(path, "x"), std::runtime_error);
  EXPECT_TRUE(names().empty());
}

// 'd' asks for a directory, 'f' for a regular file and 'e' for anything that exists, with symbolic
// links followed. A path below a plain file counts as missing, and for a missing path even the
// unknown code 'x' gives false.
TEST(TestFile, CodesAndMissingPaths) {
  tulk_test::TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_symlink(tmp / "file", tmp / "link");
  const struct {
    char code;
    fs::path path;
    bool want;
  } cases[] = {
      {'d', tmp.path(), true},         {'e', tmp.path(), true},        {'f', tmp.path(), false},
      {'d', tmp / "file", false},      {'e', tmp / "file", true},      {'f', tmp / "file", true},
      {'f', tmp / "link", true},       {'d', tmp / "missing", false},  {'e', tmp / "missing", false},
      {'f', tmp / "missing", false},   {'x', tmp / "missing", false},  {'e', tmp / "file" / "sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tulk::test_file(c.code, c.path.c_str()), c.want) << c.code << " " << c.path;
}

// Failures other than a missing path must throw rather than read as false: a link that points to
// itself, and a name of 300 characters, beyond the usual limit of 255. An unknown code throws here
// because the path exists.
TEST(TestFile, Errors) {
  tulk_test::TempDir tmp;
  fs::create_symlink(tmp / "loop", tmp / "loop");
  const std::string too_long = (tmp / std::string(300, 'n')).string();
  const struct {
    char code;
    std::string path, want;
  } cases[] = {
      {'x', tmp.path().string(), "unknown code"},
      {'e', (tmp / "loop").string(), "stat error"},
      {'e', too_long, "stat error"},
  };
  for (const auto& c : cases) {
    try {
      tulk::test_file(c.code, c.path.c_str());
      ADD_FAILURE() << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(ToUrlIfPath, ExistingEntriesBecomeFileUrls) {
  tulk_test::TempDir tmp;
  // Resolves symbolic links in the temporary path, so that the expected URLs are built from the
  // real location.
  const fs::path dir = fs::canonical(tmp.path());
  write_file(dir / "plain.swc", "");
  // The name holds characters that a URL must escape: the space becomes %20, the percent sign %25,
  // # %23 and ? %3F. The two UTF-8 bytes of the accented letter are escaped one by one as %C3%A9.
  write_file(dir / "a b%c\xC3\xA9#?.swc", "");
  const std::string base = "file://" + dir.string();
  const struct {
    std::string in, want;
  } cases[] = {
      {(dir / "plain.swc").string(), base + "/plain.swc"},
      {dir.string(), base},
      {(dir / "a b%c\xC3\xA9#?.swc").string(), base + "/a%20b%25c%C3%A9%23%3F.swc"},
      {(dir / "missing").string(), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tulk::to_url_if_path(c.in), c.want) << c.in;
}

TEST(ToUrlIfPath, RelativePathIsMadeAbsolute) {
  tulk_test::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  write_file(dir / "x.swc", "");
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  const std::string url = tulk::to_url_if_path("x.swc");
  // The current folder belongs to the whole process, so it is put back before the check and before
  // the temporary folder goes away.
  fs::current_path(old);
  EXPECT_EQ(url, "file://" + dir.string() + "/x.swc");
}

}  // namespace
