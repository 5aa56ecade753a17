/*
 * Checks how an access list is parsed and then applied to a user's tier. parse() feeds text to the
 * parser, which yields named entries and tier rules, or null when there are none; error_of() turns
 * a failure into a string for the tables. get_acl() looks for the user's entry first and then goes
 * through the rules, where a result of root (0) means the tier stays unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "vovoro/env.hh"

namespace {

using tulk::tier;
using tulk::vovoro_env;

std::unique_ptr<vovoro_env::AclInfo> parse(const std::string& text) {
  std::istringstream in(text);
  return vovoro_env::AclInfo::parse_acl_file(in);
}

// The message, or the errno of a std::system_error as "errno N".
std::string error_of(const std::string& text) {
  try {
    // std::system_error derives from std::runtime_error, so its handler has to come first;
    // otherwise number errors would be reported by their message instead of their errno.
    parse(text);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::generic_category());
    return "errno " + std::to_string(e.code().value());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Acl, Lines) {
  // A line without ":tier" means 0, as for bob and "@1". Rules are given here out of order to show
  // that they come back sorted by bound, with "*" stored under the bound nobody, after 1 and 3.
  const auto acl = parse("# comment\n\nalice:2\nbob\n@0003:4\n*:99\nann.lee:1\nalice:3\n@1\n");
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->users.size(), 3u);
  EXPECT_EQ(acl->users.at("alice"), tier{3}) << "a later line replaces an earlier one";
  EXPECT_EQ(acl->users.at("bob"), tier::root);
  EXPECT_EQ(acl->users.at("ann.lee"), tier::admin);
  ASSERT_EQ(acl->rules.size(), 3u);
  EXPECT_EQ(acl->rules[0], std::make_pair(tier{1}, tier{0}));
  EXPECT_EQ(acl->rules[1], std::make_pair(tier{3}, tier{4}));
  EXPECT_EQ(acl->rules[2], std::make_pair(tier::nobody, tier::nobody));
}

TEST(Acl, Errors) {
  // Names end at the first character that can't belong to them, so "ann-lee" fails on the
  // separator, not as a name. Empty or signed numbers give EINVAL, and values past 32 bits give
  // ERANGE.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"alice=2\n", "invalid sep"},
      {"alice:2x\n", "extra chars"},
      {"alice:2\r\n", "extra chars"},
      {"alice:2 \n", "extra chars"},
      {"1alice:2\n", "username invalid: start with non-letter"},
      {":2\n", "username invalid: start with non-letter"},
      {"a..b:2\n", "username invalid: consecutive dots"},
      {"ann.:2\n", "username invalid: end with dot"},
      {"ann-lee:2\n", "invalid sep"},
      {"alice:\n", "errno " + std::to_string(EINVAL)},
      {"alice:-1\n", "errno " + std::to_string(EINVAL)},
      {"alice:4294967296\n", "errno " + std::to_string(ERANGE)},
      {"@:2\n", "errno " + std::to_string(EINVAL)},
      {"@x:2\n", "errno " + std::to_string(EINVAL)},
      {"@99999999999:2\n", "errno " + std::to_string(ERANGE)},
      {"@3=2\n", "invalid sep"},
      {"*2\n", "invalid sep"},
      {"*:\n", "errno " + std::to_string(EINVAL)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  EXPECT_EQ(error_of("alice:4294967295\n@4294967295:1\n"), "(no error)");
}

TEST(Acl, NoEntriesMeansNoList) {
  // Null is kept apart from a list with entries: comments and blank lines alone give null, while a
  // bare name gives a list.
  EXPECT_EQ(parse(""), nullptr);
  EXPECT_EQ(parse("# only\n\n# comments"), nullptr);
  EXPECT_NE(parse("bob"), nullptr);
}

TEST(Acl, Evaluation) {
  const auto acl = parse("alice:2\n@3:4\n*:99\ncarl\n");
  // The first rule whose bound is not below the tier applies. Bob at 1 or 3 falls under "@3:4" and
  // gets 4; at 4 he passes that bound and meets "*", which gives 99. Tier 100 exceeds both bounds,
  // and so does -1, which is 4294967295 unsigned.
  const struct {
    const char* user;
    tier t, want;
  } cases[] = {
      {"alice", tier::proofreader, tier::annotator},  // the entry wins over the rules
      {"alice", tier::locked, tier::annotator},
      {"carl", tier::admin, tier::root},  // an entry of 0: no change, rules not asked
      {"bob", tier::admin, tier::restricted},
      {"bob", tier::proofreader, tier::restricted},
      {"bob", tier::restricted, tier::nobody},
      {"bob", tier::locked, tier::nobody},
      {"bob", tier::nobody, tier::nobody},
      {"bob", static_cast<tier>(100), tier::root},  // above every bound
      {"bob", static_cast<tier>(-1), tier::root},   // compared unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(vovoro_env::get_acl(*acl, c.user, c.t), c.want) << c.user << " " << int(c.t);
  // Without a catch-all rule, a tier above every bound keeps its own.
  EXPECT_EQ(vovoro_env::get_acl(*parse("@2:3\n"), "bob", tier::proofreader), tier::root);
}

}  // namespace
