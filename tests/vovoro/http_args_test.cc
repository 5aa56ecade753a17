// parse_http_args: the three forms the API uses, as tables of targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vovoro/http-args.hh"

namespace {

using tulk::parse_http_args;

struct stats_case {
  const char* args;
  std::optional<std::tuple<std::string, std::uint32_t, std::uint32_t>> want;  // none: refused
};

TEST(HttpArgs, NameAndTwoOptionalNumbers) {
  // Numbers are plain digits that fit 32 bits: 4294967295 passes, one more is refused, and 007 is
  // 7. The name is taken as it stands, without decoding %20 or cutting at "?", and may be empty if
  // a number follows.
  const stats_case cases[] = {
      {"/p", {{"p", 0, 0}}},
      {"/p/7", {{"p", 7, 0}}},
      {"/p/007/9", {{"p", 7, 9}}},
      {"//5", {{"", 5, 0}}},
      {"/p/4294967295", {{"p", 4294967295u, 0}}},
      {"/p%20q+r?x=1", {{"p%20q+r?x=1", 0, 0}}},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/p/", std::nullopt},
      {"/p/x", std::nullopt},
      {"/p/-1", std::nullopt},
      {"/p/+1", std::nullopt},
      {"/p/ 1", std::nullopt},
      {"/p/4294967296", std::nullopt},
      {"/p/1/2/3", std::nullopt},
      {"/p/1/", std::nullopt},
      {"/p//1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts with a value no case expects, so "//5" shows that the empty name was really stored.
    // The numbers start at 0, which is what an absent one must leave.
    std::string name = "unset";
    std::uint32_t from = 0, to = 0;
    // The arguments after nullptr may be missing from the target; those before it are required.
    const bool ok = parse_http_args(c.args, name, nullptr, from, to);
    ASSERT_EQ(ok, c.want.has_value()) << c.args;
    if (ok) {
      EXPECT_EQ(std::tie(name, from, to), *c.want) << c.args;
    }
  }
}

TEST(HttpArgs, TwoStrings) {
  // The last string takes the rest, slashes included, so "/p/a/b/c.webm" gives "a/b/c.webm". It
  // may be neither empty nor begin with a slash.
  const struct {
    const char* args;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"/p/a/b/c.webm", {{"p", "a/b/c.webm"}}},
      {"/p/x", {{"p", "x"}}},
      {"//x", {{"", "x"}}},
      {"/p//x", std::nullopt},
      {"/p", std::nullopt},
      {"/p/", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string first, second;
    const bool ok = parse_http_args(c.args, first, second);
    ASSERT_EQ(ok, c.want.has_value()) << c.args;
    if (ok) {
      EXPECT_EQ(std::make_pair(first, second), *c.want) << c.args;
    }
  }
}

TEST(HttpArgs, NameAndOptionalWideNumber) {
  // The limit follows the type of the output: the largest 64-bit value passes, and one more is
  // refused instead of wrapping to 0.
  const struct {
    const char* args;
    std::optional<std::pair<std::string, std::uint64_t>> want;
  } cases[] = {
      {"/p", {{"p", 0}}},
      {"/p/18446744073709551615", {{"p", 18446744073709551615ull}}},
      {"/p/18446744073709551616", std::nullopt},
      {"/p/", std::nullopt},
      {"/p/1/2", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string name;
    std::uint64_t seq = 0;
    const bool ok = parse_http_args(c.args, name, nullptr, seq);
    ASSERT_EQ(ok, c.want.has_value()) << c.args;
    if (ok) {
      EXPECT_EQ(std::make_pair(name, seq), *c.want) << c.args;
    }
  }
}

TEST(HttpArgs, OutputsAfterAFailureKeepTheCallersValues) {
  std::string name;
  std::uint32_t from = 11, to = 22;
  // Parts are stored as they are read: "p" and 3 are already written when "x" fails, and to is
  // never reached. Callers must look at the result before using any output.
  EXPECT_FALSE(parse_http_args("/p/3/x", name, nullptr, from, to));
  EXPECT_EQ(name, "p");
  EXPECT_EQ(from, 3u);
  EXPECT_EQ(to, 22u);
}

}  // namespace
