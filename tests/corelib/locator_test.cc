/*
 * Feeds tables of texts to the port, repository and name checkers and compares results and exact
 * error messages. parse_port and check_name take a pointer and a length, so they must neither need
 * a terminator nor stop at a zero byte. parse_repo fills four variables through references and
 * throws on bad input, whereas check_name returns the reason, or null for a valid name. Several
 * rows break more than one rule; they fix the order in which the rules are applied.
 */
#include "corelib/locator.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Returns the message of the error, or an empty string when the port was accepted, so a row that
// wrongly passes shows up as a mismatch.
std::string port_error(const std::string& s) {
  try {
    tulk::parse_port(s.data(), s.size());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ParsePort, ValidValues) {
  // Leading zeros do not count against the size: "00065535" has eight digits and still gives
  // 65535.
  const struct {
    std::string text;
    uint16_t want;
  } cases[] = {{"80", 80}, {"0080", 80}, {"1", 1}, {"65535", 65535}, {"00065535", 65535}, {"4000", 4000}};
  for (const auto& c : cases) EXPECT_EQ(tulk::parse_port(c.text.data(), c.text.size()), c.want) << c.text;
}

TEST(ParsePort, Errors) {
  // Only zero, in any number of digits, is "out of range". Values above 65535, signs, spaces and
  // other characters are all "invalid", and the 23-digit row must not wrap round to a small
  // number.
  const struct {
    std::string text, want;
  } cases[] = {
      {"0", "PORT out of range"},   {"00", "PORT out of range"}, {"000", "PORT out of range"},
      {"65536", "invalid PORT"},    {"100000", "invalid PORT"},  {"", "invalid PORT"},
      {"+80", "invalid PORT"},      {"-1", "invalid PORT"},      {"8o", "invalid PORT"},
      {"80 ", "invalid PORT"},      {" 80", "invalid PORT"},     {"0x", "invalid PORT"},
      {"99999999999999999999999", "invalid PORT"},               {std::string("8\0", 2), "invalid PORT"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_error(c.text), c.want) << c.text;
}

TEST(ParsePort, OnlyTheGivenLengthIsRead) {
  // The slash lies just past the given length of 3; reading it would make the port invalid.
  EXPECT_EQ(tulk::parse_port("443/repo", 3), 443);
}

// Upper-case defaults show which parts parse_repo left alone, since the locators below use lower
// case.
struct Parts {
  std::string user = "U", host = "H";
  uint16_t port = 1;
  std::string repo = "R";
  bool operator==(const Parts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parts& p) {
  return os << p.user << "@" << p.host << ":" << p.port << "/" << p.repo;
}

TEST(ParseRepo, FillsOnlyThePartsPresent) {
  // A user or host is looked for only before the first '/', so "r@x" is all repository. In
  // "u@h:x:0443/r" the user is u, and the last ':' splits the rest into host h:x and port 443.
  // "u@/r" may leave out host and port because a user is given.
  const struct {
    std::string locator;
    Parts want;
  } cases[] = {
      {"u@h:4000/r", {"u", "h", 4000, "r"}},
      {"h:4000/r", {"U", "h", 4000, "r"}},
      {"u@/r", {"u", "H", 1, "r"}},
      {"r", {"U", "H", 1, "r"}},
      {"  u@h:4000/r \t\n", {"u", "h", 4000, "r"}},
      {"h:4000/a/b", {"U", "h", 4000, "a/b"}},       // the repository may hold '/'
      {"h:1/r@x", {"U", "h", 1, "r@x"}},             // '@' after the '/' is the repository's
      {"r@x", {"U", "H", 1, "r@x"}},
      {"[::1]:4000/r", {"U", "[::1]", 4000, "r"}},   // the last ':' splits
      {"u@h:x:0443/r", {"u", "h:x", 443, "r"}},
  };
  for (const auto& c : cases) {
    Parts got;
    tulk::parse_repo(c.locator, got.user, got.host, got.port, got.repo);
    EXPECT_EQ(got, c.want) << "'" << c.locator << "'";
  }
}

TEST(ParseRepo, ErrorsLeaveEverythingUntouched) {
  // In "u@h:99999/r" the user and host are fine and only the port fails, yet they must stay unset
  // too. The outputs may therefore be written only after all checks have passed.
  const struct {
    std::string locator, want;
  } cases[] = {
      {"u @h:1/r", "invalid char"}, {"u@h:1/r x", "invalid char"}, {"", "empty REPO"},
      {"   ", "empty REPO"},        {"h:1/", "empty REPO"},        {"@h:1/r", "empty USER"},
      {"/r", "empty HOST:PORT"},    {"h/r", "wrong HOST:PORT"},    {":1/r", "empty HOST"},
      {"h:/r", "empty PORT"},       {"h:0/r", "PORT out of range"}, {"u@h:99999/r", "invalid PORT"},
      {"u@h/r", "wrong HOST:PORT"},
  };
  for (const auto& c : cases) {
    Parts got;
    try {
      tulk::parse_repo(c.locator, got.user, got.host, got.port, got.repo);
      ADD_FAILURE() << "no error for '" << c.locator << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << "'" << c.locator << "'";
    }
    EXPECT_EQ(got, Parts{}) << "'" << c.locator << "'";
  }
}

TEST(CheckName, ReasonsInOrder) {
  // Inner characters are judged first, then the first, then the last. So "1a..b" reports the dots
  // rather than the digit, while "ab-" gets the message for the last character, not the one for
  // inner characters.
  const struct {
    std::string name;
    const char* want;  // null: valid
  } cases[] = {
      {"", "empty"},
      {"a", nullptr},
      {"Z", nullptr},
      {"1", "first char not in [A-Za-z]"},
      {"a.b", nullptr},
      {"ab9.c0.x", nullptr},
      {"a.", "last char not in [0-9A-Za-z]"},
      {"a..b", "consecutive dots"},
      {"1a..b", "consecutive dots"},  // inner characters are judged first
      {".a", "first char not in [A-Za-z]"},
      {"..a", "first char not in [A-Za-z]"},  // the first character is never counted as a dot
      {"a-b", "char not in [.0-9A-Za-z]"},
      {"a/b", "char not in [.0-9A-Za-z]"},
      {"a_b", "char not in [.0-9A-Za-z]"},
      {"a b", "char not in [.0-9A-Za-z]"},
      {"a\xC3\xA9", "char not in [.0-9A-Za-z]"},
      {"ab-", "last char not in [0-9A-Za-z]"},
      {"-ab", "first char not in [A-Za-z]"},
      {std::string("a\0b", 3), "char not in [.0-9A-Za-z]"},
  };
  for (const auto& c : cases) {
    const char* got = tulk::check_name(c.name.data(), static_cast<int>(c.name.size()));
    if (!c.want)
      EXPECT_EQ(got, nullptr) << c.name << ": " << got;
    else
      EXPECT_STREQ(got, c.want) << c.name;
  }
}

TEST(CheckName, EveryByteOutsideTheAllowedSetIsRefused) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool allowed = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '.';
    // The byte sits between two letters, so only the rule for inner characters applies; a digit or
    // dot would be refused in first place. From 128 up the value is negative where char is signed,
    // which a range check has to cope with.
    const char inner[] = {'a', c, 'b'};
    EXPECT_EQ(tulk::check_name(inner, 3) == nullptr, allowed) << b;
  }
}

}  // namespace
