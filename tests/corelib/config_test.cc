/*
 * Loads small config files from a temporary folder and compares the resulting map, or the
 * exception text, with what is expected. A key is stored as its section, a dot and the name, or as
 * the bare name outside a section. The rows fix how lines are split: at the first equals sign,
 * with spaces and carriage returns kept, and with the last of several equal keys winning.
 */
#include "corelib/config.hh"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testutil/temp-dir.hh"

namespace {

using Map = tulk::config_map;

TEST(LoadConfig, KeysFromSectionsAndLines) {
  const struct {
    const char* name;
    std::string text;
    Map want;
  } cases[] = {
      {"only comments", "# a=b\n\n#\n\n", {}},
      {"empty file", "", {}},
      {"before any section", "key=value\n", {{"key", "value"}}},
      {"later key wins", "[a]\nx=1\nx=2\n", {{"a.x", "2"}}},
      {"client keys", "[client]\nserver=h:4000\nuser=ann\npassword=p=w\n",
       {{"client.server", "h:4000"}, {"client.user", "ann"}, {"client.password", "p=w"}}},
      {"nothing trimmed", "[s]\n k = v \n", {{"s. k ", " v "}}},
      {"carriage return stays", "[s]\r\nk=v\r\n", {{"s.k", "v\r"}}},
      {"rest of section line ignored", "[a] junk ]\nx=1\n[]\ny=2\n", {{"a.x", "1"}, {"y", "2"}}},
      {"empty key and value", "=\n[s]\n=v\n", {{"", ""}, {"s.", "v"}}},
      {"no final line feed", "[a]\nx=1", {{"a.x", "1"}}},
      {"comment only at first char", "[a]\n #x=1\n", {{"a. #x", "1"}}},
  };
  tulk_test::TempDir tmp;
  for (const auto& c : cases) {
    const auto path = tmp / "config";
    tulk_test::write_file(path, c.text);
    EXPECT_EQ(tulk::load_config(path), c.want) << c.name;
    // The overload for a C string must give the same map as the one for a path.
    EXPECT_EQ(tulk::load_config(path.c_str()), c.want) << c.name;
  }
}

// Returns an empty string when loading succeeds, so a missing error shows up as a mismatch of
// texts.
std::string error_of(const std::filesystem::path& p) {
  try {
    tulk::load_config(p);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(LoadConfig, Errors) {
  tulk_test::TempDir tmp;
  const struct {
    std::string text, want;
  } cases[] = {
      {"[a\nx=1\n", "Failed to parse: [a"},
      {"[a]\nx\n", "Failed to parse: x"},
      {"x=1\nnot a pair\n", "Failed to parse: not a pair"},
  };
  for (const auto& c : cases) {
    tulk_test::write_file(tmp / "config", c.text);
    EXPECT_EQ(error_of(tmp / "config"), c.want);
  }
  // The quotes around the name belong to the message.
  EXPECT_EQ(error_of(tmp / "missing"), "Failed to open: \"" + (tmp / "missing").string() + "\"");
  EXPECT_EQ(error_of(tmp.path()), "Error while reading config file.");  // a folder opens but cannot be read
}

}  // namespace
