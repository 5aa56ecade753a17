/*
 * Compares the launcher's help, usage and version texts with exact expected output. Option lists
 * go through help_of, which wraps them in a Described program and lets write_help print into a
 * string; the cli_ functions write to stdout or stderr and are captured instead. An option's
 * fields decide both its form in the usage line and the section it is listed in. Texts that end
 * with a home page line are compared only up to that line, and the rest is checked by counting
 * newlines.
 */
#include "corelib/launcher.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

using tulk::CliOption;

// A program that is only described, never run: the help text needs just summary and options, so
// init and run are stubs.
class Described : public tulk::Program {
 public:
  explicit Described(std::vector<CliOption> items, std::string text = "Does things.") {
    summary = std::move(text);
    options = std::move(items);
  }
  int init(int, char**) override { return 0; }
  int run() override { return 0; }
};

std::string help_of(std::vector<CliOption> items) {
  std::ostringstream out;
  tulk::launcher_PRIV::write_help(out, "/usr/bin/tulk", "prog", Described(std::move(items)));
  return out.str();
}

// Starts with the blank line that separates the version from whatever section comes before it.
const std::string kTail = "\nTulk 1.1.0.11\n";

TEST(CliHelp, LayoutOfTheThreeKinds) {
  const std::string got = help_of({
      {'i', true, false, "", "", "input file", true, "FILE"},
      {256, false, false, "verbose", "", "print more", false, ""},
      {257, false, false, "", "", "output folder", false, "DIR"},
  });
  // -i is required and so is spelled out, while --verbose is covered by [<options>]. The item with
  // key 257 has no long name, only an argument name, which makes it a positional argument. Help
  // texts start at column 26, counted from 0.
  const std::string want =
      "usage: /usr/bin/tulk prog [<options>] -iFILE [DIR]\n"
      "\n"
      "Does things.\n"
      "\n"
      "Options:\n"
      "    -i FILE               input file\n"
      "    --verbose             print more\n"
      "\n"
      "Arguments:\n"
      "    DIR                   output folder\n" +
      kTail;
  EXPECT_EQ(got.substr(0, want.size()), want);
  // The last line names the home page.
  EXPECT_EQ(std::count(got.begin() + static_cast<long>(want.size()), got.end(), '\n'), 1);
}

// One item's forms: the usage line shows required options and all
// arguments; the Options section shows every option.
TEST(CliHelp, ShortAndLongForms) {
  // As the cases show, the fields are: key, required, repeatable, long name, one left empty here,
  // help text, argument required, argument name. A character key gives a short option, while 300
  // prints none. An optional argument is bracketed, and with a long name it takes the form
  // --out[=OUT].
  const struct {
    CliOption item;
    const char* usage;  // after "usage: P prog"
    const char* entry;  // the section line, without its help
  } cases[] = {
      {{'v', true, false, "", "", "", false, ""}, " -v", "    -v"},
      {{'v', true, true, "", "", "", false, ""}, " -v...", "    -v ..."},
      {{'o', true, false, "", "", "", true, "OUT"}, " -oOUT", "    -o OUT"},
      {{'o', true, false, "", "", "", false, "OUT"}, " -o[OUT]", "    -o [OUT]"},
      {{'o', true, true, "", "", "", false, "OUT"}, " -o[OUT]...", "    -o [OUT] ..."},
      {{'o', true, false, "out", "", "", true, "OUT"}, " -oOUT", "    -o, --out OUT"},
      {{'o', true, true, "out", "", "", false, "OUT"}, " -o[OUT]...", "    -o, --out[=OUT] ..."},
      {{300, true, false, "out", "", "", true, "OUT"}, " --out=OUT", "    --out OUT"},
      {{300, true, false, "out", "", "", false, "OUT"}, " --out[=OUT]", "    --out[=OUT]"},
      {{300, true, true, "all", "", "", false, ""}, " --all ...", "    --all ..."},
      {{300, true, false, "", "", "", false, "FILE"}, " FILE", nullptr},
      {{300, true, true, "", "", "", false, "FILE"}, " FILE...", nullptr},
      {{300, false, false, "", "", "", false, "FILE"}, " [FILE]", nullptr},
      {{300, false, true, "", "", "", false, "FILE"}, " [FILE...]", nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = help_of({c.item});
    const std::string usage = got.substr(0, got.find('\n'));
    EXPECT_EQ(usage, std::string("usage: /usr/bin/tulk prog") + c.usage);
    // A null entry marks a positional argument, which must appear under Arguments and must not
    // produce an Options section.
    if (c.entry) {
      // The newline directly after the entry also proves that an option without help gets no
      // trailing padding.
      EXPECT_NE(got.find("\nOptions:\n" + std::string(c.entry) + "\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("Arguments:"), std::string::npos);
    } else {
      EXPECT_NE(got.find("\nArguments:\n    FILE\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("Options:"), std::string::npos);
    }
  }
}

TEST(CliHelp, HelpColumnRule) {
  // Help shares the line while the entry has at most 25 characters, which leaves one space before
  // column 26. With 4 for the indent and 6 for "-d, --", a 15-letter name gives 25 and fits; 16
  // letters give 26 and push the help to the next line. A final newline in the help adds no blank
  // line.
  const std::string got = help_of({
      {'a', false, false, "", "", "one\ntwo\n", false, ""},
      {'b', false, false, "a-rather-long-option-name", "", "wrapped", false, ""},
      {'c', false, false, "", "", "", false, ""},
      {'d', false, false, "exactly-25-char", "", "x", false, ""},   // entry of 25 characters
      {'e', false, false, "exactly-26-chars", "", "y", false, ""},  // entry of 26 characters
  });
  const std::string pad(26, ' ');
  const std::string want = "\nOptions:\n"
                           "    -a                    one\n" + pad + "two\n"
                           "    -b, --a-rather-long-option-name\n" + pad + "wrapped\n"
                           "    -c\n"
                           "    -d, --exactly-25-char x\n"
                           "    -e, --exactly-26-chars\n" + pad + "y\n";
  EXPECT_NE(got.find(want), std::string::npos) << got;
}

TEST(CliHelp, AllOptionsRequiredDropsTheOptionsHint) {
  const std::string got = help_of({{'q', true, false, "", "", "", false, ""}});
  EXPECT_EQ(got.substr(0, got.find('\n')), "usage: /usr/bin/tulk prog -q");
  // rfind with position 0 tests for a prefix. With no items the summary is followed directly by
  // the version, without any section.
  EXPECT_EQ(help_of({}).rfind("usage: /usr/bin/tulk prog\n\nDoes things.\n" + kTail, 0), 0u);
}

TEST(CliHelp, ItemWithoutAnyNameIsInvalid) {
  try {
    // Key 300 is no short option, and both the long name and the argument name are empty, so there
    // is nothing to print for the item.
    help_of({{300, false, false, "", "", "lost", false, ""}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid option");
  }
}

TEST(CliTexts, UsageHintsAndVersion) {
  testing::internal::CaptureStdout();
  tulk::cli_usage("tl");
  const std::string usage = testing::internal::GetCapturedStdout();
  const std::string want =
      "usage: tl <program> [<program-arguments>]\n"
      "       to invoke a program\n\n"
      "   or: tl --list\n"
      "       to list all available programs\n\n"
      "   or: tl --help\n"
      "       to print this help\n\n"
      "   or: tl --help <program>\n"
      "   or: tl <program> --help\n"
      "       to print program specific usage\n\n"
      "   or: tl --version\n"
      "       to display version information\n\n";
  EXPECT_EQ(usage.substr(0, want.size()), want);
  // The expected text holds 16 newlines, so exactly one more line follows it.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 17);

  testing::internal::CaptureStderr();
  // The function returns a stream the caller can go on writing to; the bar shows that the hint has
  // already ended its own line.
  tulk::cli_refer_usage("tl", "conv") << "|";
  tulk::cli_refer_usage("tl");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Try 'tl --help conv' for more information.\n|Try 'tl --help' for more information.\n");

  testing::internal::CaptureStdout();
  tulk::cli_version();
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Tulk 1.1.0.11\n", 0), 0u);

  // An empty option list with a count of 0 gives 0, even with null pointers for the other
  // arguments.
  EXPECT_EQ(tulk::cli_parse_options(nullptr, {}, 0, nullptr), 0);
}

}  // namespace
