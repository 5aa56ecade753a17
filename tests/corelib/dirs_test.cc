/*
 * Checks where the program looks for its own directories, the home folder and the cache. The path
 * arithmetic and the classification of a folder are called directly. The other tests start a probe
 * program, because the answers depend on where the executable lies and on environment variables
 * that a child can have without disturbing the test process. The probe prints its findings as keys
 * and values, which key_values turns into a map.
 */
#include "corelib/dirs.hh"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "corelib/encode.hh"
#include "corelib/helpers/probe.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;
using tulk::install_placement;
using tulk::dirs_PRIV::classify;
using tulk::dirs_PRIV::relative_from_bindir;

// The result is meant to be appended to the bin folder, so it is empty for the same folder and
// otherwise starts with a slash.
TEST(DirsRelative, FromConfiguredBinToEachDirectory) {
  // Whole components are compared, and the last one of the target never counts as shared. For
  // /usr/local the common part is therefore just /usr: two steps up, then local by name.
  // /usr/localx gets the same two steps. A target without a leading slash shares nothing, not even
  // the root, which costs a fourth step up from /usr/local/bin.
  const struct {
    const char *bin, *target, *want;
  } cases[] = {
      {"/usr/local/bin", "/usr/local/bin", ""},
      {"/usr/local/bin", "/usr/local/share", "/../share"},
      {"/usr/local/bin", "/usr/local/lib", "/../lib"},
      {"/usr/local/bin", "/usr/local/libexec", "/../libexec"},
      {"/usr/local/bin", "/usr/local/share/locale", "/../share/locale"},
      {"/usr/local/bin", "/usr/local/etc", "/../etc"},
      {"/usr/local/bin", "/usr/local/bin/sub", "/../bin/sub"},
      {"/usr/local/bin", "/usr/local", "/../../local"},
      {"/usr/local/bin", "/usr/localx", "/../../localx"},
      {"/usr/bin", "/etc", "/../../etc"},
      {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/../lib/x86_64-linux-gnu"},
      {"/usr/local/bin", "share", "/../../../../share"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_from_bindir(c.bin, c.target), c.want) << c.bin << " -> " << c.target;
}

TEST(DirsPlacement, ClassifiesTheExecutableDirectory) {
  // An exact match with the configured folder is installed; otherwise a last component of bin
  // means relocated. Backslashes separate components too. A trailing slash breaks both matches, so
  // /usr/local/bin/ is elsewhere.
  const struct {
    const char* dir;
    install_placement want;
  } cases[] = {
      {"/usr/local/bin", install_placement::installed},  {"/opt/x/bin", install_placement::relocated},
      {"bin", install_placement::relocated},             {"C:\\Tulk\\bin", install_placement::relocated},
      {"/opt/x/sbin", install_placement::elsewhere},     {"/opt/x/bin/y", install_placement::elsewhere},
      {"/x/build/src", install_placement::elsewhere},    {"", install_placement::elsewhere},
      {"/usr/local/bin/", install_placement::elsewhere},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.dir, "/usr/local/bin"), c.want) << c.dir;
}

TEST(DirsFromProbe, BuildTreeFolderIsElsewhere) {
  // The probe lies in build/tests/helpers: not installed, not a bin folder.
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"dirs"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto kv = corelib_probe::key_values(r.out);
  // The expected path is canonical because the probe reports its folder with symbolic links
  // resolved.
  EXPECT_EQ(kv["selfdir"], fs::canonical(corelib_probe::helpers_dir()).string());
  // The placement is printed as a number: 3 for elsewhere, 2 for relocated.
  EXPECT_EQ(kv["placement"], "3");
  for (const char* d : {"bindir", "datadir", "libdir", "libexecdir", "localedir", "sysconfdir"})
    EXPECT_EQ(kv[d], "") << d;
}

TEST(DirsFromProbe, CopiedIntoBinIsRelocated) {
  tulk_test::TempDir tmp;
  // The temporary folder may itself be reached through a symbolic link, which would make a plain
  // prefix differ from the probe's answer.
  const std::string x = fs::canonical(tmp.path()).string();
  // The same program is copied under two names, so the folder name alone makes the difference.
  for (const char* folder : {"bin", "build"}) {
    SCOPED_TRACE(folder);
    const auto probe = corelib_probe::copy_probe(tmp.path(), folder);
    const auto r = tulk_test::run_child(probe, {"dirs"}, corelib_probe::with_libs());
    ASSERT_EQ(r.status, 0) << r.err;
    auto kv = corelib_probe::key_values(r.out);
    EXPECT_EQ(kv["selfdir"], x + "/" + folder);
    if (std::string(folder) == "build") {
      EXPECT_EQ(kv["placement"], "3");
      EXPECT_EQ(kv["datadir"], "");
      EXPECT_EQ(kv["libdir"], "");
      continue;
    }
    EXPECT_EQ(kv["placement"], "2");
    const auto& conf = tulk::dirs_PRIV::configured_dirs();
    const std::string xbin = x + "/bin";
    EXPECT_EQ(kv["bindir"], xbin);
    // Built from the configured directories, so the test holds for any prefix. The ".." stays in
    // the answer: paths are joined as text, not simplified.
    EXPECT_EQ(kv["datadir"], xbin + relative_from_bindir(conf.bindir, conf.datadir));
    EXPECT_EQ(kv["libdir"], xbin + relative_from_bindir(conf.bindir, conf.libdir));
    EXPECT_EQ(kv["localedir"], xbin + relative_from_bindir(conf.bindir, conf.localedir));
    EXPECT_EQ(kv["sysconfdir"], xbin + relative_from_bindir(conf.bindir, conf.sysconfdir));
    // Literal values can be checked for this prefix alone; they do not rely on
    // relative_from_bindir.
    if (conf.bindir == "/usr/local/bin") {  // the default prefix
      EXPECT_EQ(kv["datadir"], xbin + "/../share");
      EXPECT_EQ(kv["libexecdir"], xbin + "/../libexec");
    }
  }
}

TEST(DirsFromProbe, DebugLinesNameTheDirectories) {
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"dirs"}, {{"TULK_DEBUG", "1"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("]: 1bindir: " + fs::canonical(corelib_probe::helpers_dir()).string() + "\n"),
            std::string::npos)
      << r.err;
  // The line break right after the colon and space pins an empty result for a program that is
  // elsewhere.
  EXPECT_NE(r.err.find("]: 1 dir: " + std::string(tulk::dirs_PRIV::configured_dirs().datadir) + ": \n"),
            std::string::npos)
      << r.err;
}

// getpwuid returns null for a user without an entry, and its result may be overwritten by a later
// call, so the folder is copied into a string at once.
std::string passwd_home() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(HomeDir, FromHomeOrThePasswordDatabase) {
  // An unset HOME (nullopt) and an empty one must both fall back to the password database.
  const struct {
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/home/someone", "home=/home/someone"},
      {std::nullopt, "home=" + passwd_home()},
      {"", "home=" + passwd_home()},
  };
  for (const auto& c : cases) {
    const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"home"}, {{"HOME", c.home}});
    EXPECT_EQ(r.out, c.want + "\n");
  }
}

TEST(CacheDir, HashedPathUnderXdgCacheHome) {
  tulk_test::TempDir tmp;
  // HOME names a missing folder, so a cache path derived from it could not match.
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"cache", "some key"},
                                      {{"XDG_CACHE_HOME", tmp.path().string()}, {"HOME", "/nonexistent"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto kv = corelib_probe::key_values(r.out);
  // The first two characters of the hash name a subfolder and the whole hash names the entry
  // inside it.
  const std::string h = tulk::calculate_sha256("some key");
  const fs::path dir = tmp.path() / "Tulk";
  EXPECT_EQ(kv["cachedir"], dir.string());
  EXPECT_EQ(kv["cachepath"], (dir / h.substr(0, 2) / h).string());
  EXPECT_TRUE(fs::is_directory(dir / h.substr(0, 2)));
  EXPECT_FALSE(fs::exists(dir / h.substr(0, 2) / h));  // only the folder is made
  ASSERT_TRUE(fs::is_regular_file(dir / "CACHEDIR.TAG"));
  EXPECT_EQ(fs::file_size(dir / "CACHEDIR.TAG"), 0u);
}

TEST(CacheDir, HomeDotCacheWhenXdgCacheHomeIsEmptyOrUnset) {
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // A new home for each round, because the tag file is written only along with a new cache
    // folder.
    tulk_test::TempDir home;
    const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"cache", "k"},
                                        {{"XDG_CACHE_HOME", xdg}, {"HOME", home.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(corelib_probe::key_values(r.out)["cachedir"], (home.path() / ".cache" / "Tulk").string());
    EXPECT_TRUE(fs::exists(home.path() / ".cache" / "Tulk" / "CACHEDIR.TAG"));
  }
}

TEST(CacheDir, ExistingFolderIsLeftAsItIs) {
  tulk_test::TempDir tmp;
  // With the folder already there, the program must not add the tag file to it.
  fs::create_directories(tmp.path() / "Tulk");
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"cache", "k"},
                                      {{"XDG_CACHE_HOME", tmp.path().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(tmp.path() / "Tulk" / "CACHEDIR.TAG"));
}

TEST(CacheDir, FileInTheWayFailsLoudly) {
  tulk_test::TempDir tmp;
  // A regular file under the folder's name makes creating the folder fail, and its content must
  // survive that.
  tulk_test::write_file(tmp.path() / "Tulk", "not a folder");
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"cache", "k"},
                                      {{"XDG_CACHE_HOME", tmp.path().string()}});
  EXPECT_NE(r.status, 0);  // the file system error reaches the caller
  EXPECT_EQ(tulk_test::read_file(tmp.path() / "Tulk"), "not a folder");
}

}  // namespace
