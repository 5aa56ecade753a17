// The command line in-process: what each accepted form stores, and the
// message of each refused one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "corelib/print.hh"
#include "show/options.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk::show::SessionArgs;

// Feeds word lists to parse_command_line and checks the fields it stores in SessionArgs, the text
// it prints, or the message of its refusal. The fixture's parse helper turns a word list into argc
// and argv and returns the refusal as a string, so an empty string means accepted. Before each
// test SetUp creates two real files, since positional paths are checked for existence.
class ShowOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    tulk_test::write_file(_dir / "a.swc", "1 1 0 0 0 1 -1\n");
    tulk_test::write_file(_dir / "b.swc", "1 1 0 0 0 1 -1\n");
  }
  std::string path(const char* name) const { return (_dir / name).string(); }

  // The message of the refusal, or "" when accepted.
  std::string parse(std::vector<std::string> words, SessionArgs& args, std::string* out = nullptr) {
    // The program name goes in before any pointer is taken: inserting later could move the strings
    // and leave argv dangling. The closing null is not counted in argc.
    words.insert(words.begin(), "tulk-show");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream os;
    // Only reported_error counts as a refusal; another exception type leaves this helper and fails
    // the test.
    try {
      tulk::show::parse_command_line(static_cast<int>(words.size()), argv.data(), args, os);
    } catch (const tulk::reported_error& e) {
      return e.what();
    }
    if (out) *out = os.str();
    return "";
  }

  tulk_test::TempDir _dir{"tulk-show-options"};
};

TEST_F(ShowOptions, Refusals) {
  // A folder is refused with the same words as a missing path. In the last row the unknown option
  // comes before --help and wins.
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{}, "argument <swc> missing"},
      {{"-p"}, "argument <repo-file> missing"},
      {{"-p", path("a.swc"), path("b.swc")}, "too many arguments"},
      {{"-p", path("missing")}, "non-existent <repo-file>"},
      {{"-p", _dir.path().string()}, "non-existent <repo-file>"},
      {{path("missing")}, "non-existent <swc> file"},
      {{""}, "non-existent <swc> file"},
      {{_dir.path().string()}, "non-existent <swc> file"},
      {{path("a.swc"), path("missing")}, "non-existent <swc> file"},
      {{"-d", "", path("a.swc")}, "filename cannot be empty"},
      {{"-s", "", path("a.swc")}, "script file empty"},
      {{"-i", "", path("a.swc")}, "image url empty"},
      {{"-x", path("a.swc")}, "unrecognized option `-x'"},
      {{"--bogus", path("a.swc")}, "unrecognized option `--bogus'"},
      {{path("a.swc"), "-d"}, "option `-d' requires an argument"},
      {{path("a.swc"), "--script"}, "option `--script' requires an argument"},
      {{"-x", "--help"}, "unrecognized option `-x'"},
  };
  for (const auto& [words, message] : table) {
    SessionArgs args;
    EXPECT_EQ(parse(words, args), message) << (words.empty() ? "(none)" : words[0]);
  }
}

TEST_F(ShowOptions, Accepted) {
  SessionArgs args;
  const std::string url = "https://example.org/cat";
  // Options and files may be mixed, and -d and --diff fill one list in the order given. The
  // fixture creates no r1.swc, m.obj or x.lua: these names are stored as they stand.
  ASSERT_EQ(parse({"-d", "r1.swc", path("a.swc"), "--diff=r2.swc", "-i", path("b.swc"), "-i", url, "-m", "m.obj",
                   "-s", "x.lua", path("b.swc")},
                  args),
            "");
  EXPECT_EQ(args.swc_files, (std::vector<std::string>{path("a.swc"), path("b.swc")}));
  EXPECT_EQ(args.diff_files, (std::vector<std::string>{"r1.swc", "r2.swc"}));
  EXPECT_EQ(args.image_url, url);  // the later -i wins
  EXPECT_EQ(args.mesh_file, "m.obj");
  EXPECT_EQ(args.script_file, "x.lua");
  EXPECT_FALSE(args.playback);

  SessionArgs file_image;
  ASSERT_EQ(parse({"-i", path("b.swc"), path("a.swc")}, file_image), "");
  EXPECT_EQ(file_image.image_url, "file://" + path("b.swc"));

  SessionArgs playback;
  ASSERT_EQ(parse({"-p", "-d", "r.swc", path("a.swc")}, playback), "");
  EXPECT_TRUE(playback.playback);
  // With -p the positional argument becomes the repository, even though this file holds SWC text:
  // the contents are not examined here.
  EXPECT_EQ(playback.repo_file, path("a.swc"));
  EXPECT_TRUE(playback.swc_files.empty());
  EXPECT_EQ(playback.diff_files, std::vector<std::string>{"r.swc"});
}

TEST_F(ShowOptions, HelpBeforeAnError) {
  SessionArgs args;
  std::string out;
  // The reverse order of the refusal table's last row: --help ends the parsing, so -x is never
  // reported.
  ASSERT_EQ(parse({"--help", "-x"}, args, &out), "");
  EXPECT_TRUE(out.starts_with("usage: tulk-show [-d <swc0>]... <swc>...\n")) << out;
  EXPECT_NE(out.find("\nTulk 1.1.0.11\nHomepage: <"), std::string::npos) << out;
  ASSERT_EQ(parse({"--version"}, args, &out), "");
  EXPECT_TRUE(out.starts_with("show (Tulk) 1.1.0.11\n")) << out;
}

}  // namespace
