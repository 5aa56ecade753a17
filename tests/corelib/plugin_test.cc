// The plugin loader and cli_help against real plugin libraries, run through
// the probe from a relocated tree X: X/bin/corelib-probe, X/lib/tulk/*.so.
#include "corelib/plugin.hh"

#include <gtest/gtest.h>

#include <filesystem>

#include "corelib/helpers/probe.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;

// Builds a fresh installation tree for each test. The probe finds its plugins relative to its own
// place, at bin/../lib/tulk, so the copies must keep this layout.
class PluginTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved, since the expected messages contain root as text.
    root = fs::canonical(tmp.path());
    probe = corelib_probe::copy_probe(root, "bin");
    plugins = root / "lib" / "tulk";
    fs::create_directories(plugins);
    const fs::path built = corelib_probe::helpers_dir();
    for (const char* name : {"hello-pr4m.so", "plain.so", "nosym.so"}) fs::copy_file(built / name, plugins / name);
    fs::copy_file(built / "plain.so", plugins / "plain-pr4m.so");  // a plugin posing as a program
    // Exists, so stat succeeds and the failure comes from dlopen.
    tulk_test::write_file(plugins / "broken.so", "not a shared object");
  }

  // Starts a new process per call, so plugins and remembered failures do not carry over from one
  // call to the next.
  tulk_test::ChildResult run(const std::vector<std::string>& args) {
    return tulk_test::run_child(probe, args, corelib_probe::with_libs());
  }

  // The loader's stat message for a missing plugin.
  std::string stat_error(const std::string& name) const {
    // Keeps the unresolved "/bin/../", as the loader prints the path the way it built it.
    return "stat(\"" + root.string() + "/bin/../lib/tulk/" + name + ".so\"): No such file or directory";
  }

  tulk_test::TempDir tmp;
  fs::path root, plugins;
  std::string probe;
};

// The argument after "plugin" is the ending that selects names for the list: plain is loaded but
// left out, z-pr4m appears although its load failed, and the illegal name -pr4m is not recorded.
// hello-pr4m is loaded twice but deleted once.
TEST_F(PluginTree, LoadsListsAndDeletesBeforeClosing) {
  const auto r = run({"plugin", "-pr4m", "hello-pr4m", "plain", "z-pr4m", "-pr4m", "hello-pr4m"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "load hello-pr4m: program run=42\n"
            "load plain: plugin\n"
            "load z-pr4m: error " + stat_error("z-pr4m") + "\n"
            "load -pr4m: error Illegal plugin name: first char not in [A-Za-z]\n"
            "load hello-pr4m: program run=42\n"  // the same object again
            "list: hello-pr4m z-pr4m\n"
            "deleted hello\n"
            "deleted plain\n");
  EXPECT_EQ(r.err, "");
}

// The first attempt reports the error, and the loader remembers the name, so a second attempt
// gives null. The list is in name order, not in load order.
TEST_F(PluginTree, FailedLoadIsReportedOnceThenNull) {
  const auto r = run({"plugin", "", "missing", "missing", "broken", "broken", "nosym", "nosym"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string broken_path = root.string() + "/bin/../lib/tulk/broken.so";
  const std::string want_prefix =
      "load missing: error " + stat_error("missing") + "\n"
      "load missing: null\n"
      "load broken: error dlopen(\"" + broken_path + "\"): " + broken_path + ": ";
  // Compared in pieces, because the end of the dlopen and dlsym messages comes from the system.
  EXPECT_EQ(r.out.substr(0, want_prefix.size()), want_prefix) << r.out;
  EXPECT_NE(r.out.find("\nload broken: null\n"
                       "load nosym: error dlsym(\"tulk_create_plugin_vTULK_API_VERSION\"): "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nload nosym: null\nlist: broken missing nosym\n"), std::string::npos) << r.out;
}

TEST_F(PluginTree, NamesThatCouldFormAPathAreRefused) {
  fs::create_directories(root / "lib" / "evil");
  // A plugin that would load is put at the target of "../evil/x", so a name that got through would
  // succeed visibly rather than fail for a missing file.
  fs::copy_file(plugins / "plain.so", root / "lib" / "evil" / "x.so");
  // The order of the checks shows in the messages: "../evil/x" is refused for its slash before its
  // first character is looked at, while ".x" has allowed characters and fails on the first one.
  const struct {
    std::string name, want;
  } cases[] = {
      {"../evil/x", "error Illegal plugin name: char not in [.0-9A-Za-z]"},
      {"a/../../evil/x", "error Illegal plugin name: char not in [.0-9A-Za-z]"},
      {"a..b", "error Illegal plugin name: consecutive dots"},
      {"bad-name", "error Illegal plugin name: char not in [.0-9A-Za-z]"},
      {"x-pr4m-pr4m", "error Illegal plugin name: char not in [.0-9A-Za-z]"},
      {"", "error Illegal plugin name: empty"},
      {".x", "error Illegal plugin name: first char not in [A-Za-z]"},
  };
  for (const auto& c : cases) {
    const auto r = run({"plugin", "", c.name});
    // The empty list shows that refused names are not recorded.
    EXPECT_EQ(r.out, "load " + c.name + ": " + c.want + "\nlist:\n");
  }
}

TEST_F(PluginTree, NothingLoadsWhereTheLibraryDirectoryIsUnknown) {
  // From the build tree the probe has no installation directories.
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"plugin", "", "plain"});
  // The name itself is legal, so it is listed despite the failure.
  EXPECT_EQ(r.out, "load plain: error plugin directory unknown\nlist: plain\n");
}

TEST_F(PluginTree, HelpOfAProgramPlugin) {
  const auto r = run({"help", "hello"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Help texts start at column 26. An option too long for that column gets its text on the next
  // line, as --configuration-file does.
  const std::string pad(26, ' ');
  const std::string want =
      "usage: P hello [<options>] -iFILE [DIR]\n"
      "\n"
      "Says hello.\n"
      "\n"
      "Options:\n"
      "    -i FILE               input file\n"
      "    --verbose             print more\n" +
      pad + "and more\n" +
      "    -c, --configuration-file[=PATH] ...\n" + pad + "read settings\n" +
      "\n"
      "Arguments:\n"
      "    DIR                   output folder\n"
      "\n"
      "Tulk 1.1.0.11\n";
  // Compares the beginning alone; the output goes on after the version line.
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  // The home page line, then the plugin is deleted as cli_help lets go.
  EXPECT_NE(r.out.find("\ndeleted hello\nreturned\n", want.size()), std::string::npos) << r.out;
}

// The program name gets the ending -pr4m before the lookup, as the path for "missing" shows.
// plain-pr4m.so does load but is no program, and it is deleted before the error is printed.
TEST_F(PluginTree, HelpFailures) {
  const struct {
    const char* program;
    std::string want;
  } cases[] = {
      {"plain", "deleted plain\nerror: Failed to load program: wrong type\n"},
      {"missing", "error: Failed to load program: " + stat_error("missing-pr4m") + "\n"},
      {"../x", "error: Failed to load program: Illegal plugin name: char not in [.0-9A-Za-z]\n"},
  };
  for (const auto& c : cases) {
    const auto r = run({"help", c.program});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.want) << c.program;
  }
}

}  // namespace
