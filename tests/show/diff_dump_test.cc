// The difference file: its lines for each state, their order, and how it
// replaces what stands at its path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "show-fixture.hh"
#include "show/diff-dump.hh"

namespace {

using namespace show_test;

// An empty reference means that none is loaded, not that an empty one is compared.
struct dump_case {
  const char* name;
  std::string shown, reference;
  std::string text;
};

void PrintTo(const dump_case& c, std::ostream* os) { *os << c.name; }

// A plus marks what only the shown side has, a minus what only the reference has, and an
// exclamation mark a node whose own values differ. A new parent alone is a link change: node 7
// gets no line, only "+3/7". Links put the smaller id first, and ids sort as numbers, so 5 comes
// before 30.
const dump_case kDumps[] = {
    {"no reference", "1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n", "", ""},
    {"equal", "1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n", "1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n", ""},
    {"node only in the reference", "1 1 0 0 0 1 -1\n", "1 1 0 0 0 1 -1\n4 1 1 0 0 1 -1\n", "-4\n"},
    {"changed node", "1 1 0 0 0 1 -1\n", "1 1 0 0 0 2 -1\n", "!1\n"},
    {"link added between 7 and 3", "3 1 0 0 0 1 -1\n7 1 1 0 0 1 3\n", "3 1 0 0 0 1 -1\n7 1 1 0 0 1 -1\n", "+3/7\n"},
    {"nodes then links, ascending",
     "10 1 0 0 0 1 -1\n2 1 1 0 0 1 10\n30 1 0 0 0 1 2\n",
     "10 1 0 0 0 1 -1\n2 1 1 0 0 2 -1\n5 1 0 0 0 1 10\n",
     "!2\n-5\n+30\n+2/10\n+2/30\n-5/10\n"},
};

class Dumps : public ::testing::TestWithParam<dump_case> {};

TEST_P(Dumps, Text) {
  Loaded fx;
  const dump_case& c = GetParam();
  const auto s = c.reference.empty() ? fx.load({c.shown}) : fx.load({c.shown}, {c.reference});
  EXPECT_EQ(tulk::show::diff_text(s->_data.nodes), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, Dumps, ::testing::ValuesIn(kDumps), [](const auto& info) {
  std::string n = info.param.name;
  // gtest allows only letters, digits and underscores in these names, so "changed node" becomes
  // "changed_node". The results must stay distinct.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Runs in a folder of its own: dump_diff writes into the working folder.
class DumpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    _old = std::filesystem::current_path();
    std::filesystem::current_path(_dir.path());
  }
  // Runs before the members are destroyed, so the process has left the folder by the time _dir
  // goes.
  void TearDown() override { std::filesystem::current_path(_old); }
  tulk_test::TempDir _dir{"tulk-show-dump"};
  std::filesystem::path _old;
};

TEST_F(DumpFile, ReplacesFileAndLinkWithoutFollowing) {
  Loaded fx;
  const auto s = fx.load({"1 1 0 0 0 1 -1\n"}, {"1 1 0 0 0 1 -1\n4 1 1 0 0 1 -1\n"});
  tulk_test::write_file(_dir / "target", "keep me\n");
  // The link stands at the very path to be written. Writing through it would overwrite "target",
  // so the link itself has to be replaced.
  std::filesystem::create_symlink(_dir / "target", _dir / "tmpdiff.diff");
  s->dump_diff();
  EXPECT_FALSE(std::filesystem::is_symlink(_dir / "tmpdiff.diff"));
  EXPECT_EQ(tulk_test::read_file(_dir / "tmpdiff.diff"), "-4\n");
  EXPECT_EQ(tulk_test::read_file(_dir / "target"), "keep me\n");
  // The second call meets a regular file instead of a link and must replace it, not append to it.
  s->dump_diff();
  EXPECT_EQ(tulk_test::read_file(_dir / "tmpdiff.diff"), "-4\n");
  // Nothing but the file itself is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(_dir.path())) ++entries;
  // The two are "target" and "tmpdiff.diff"; a leftover temporary file would make three.
  EXPECT_EQ(entries, 2);
}

TEST_F(DumpFile, FailureThrows) {
  Loaded fx;
  const auto s = fx.load({"1 1 0 0 0 1 -1\n"});
  std::filesystem::create_directory(_dir / "tmpdiff.diff");
  // A file inside keeps the folder from being removed or replaced like an empty one, so the dump
  // cannot take its place. With no reference the text is empty, yet the failure must still be
  // thrown.
  tulk_test::write_file(_dir / "tmpdiff.diff" / "x", "");
  EXPECT_THROW(s->dump_diff(), std::runtime_error);
}

}  // namespace
