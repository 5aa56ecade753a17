// Web logins: which token a request carries, and what a lookup finds
// (current tier, expiry after 12 hours unused, removed accounts).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "env-fixture.hh"
#include "vovoro/accounts.hh"
#include "vovoro/http-logins.hh"

namespace {

using namespace tulk::http_PRIV;
namespace http = boost::beast::http;

request with_fields(const std::vector<std::pair<http::field, std::string>>& fields) {
  request req(http::verb::get, "/", 11);
  // insert keeps an earlier field of the same name, where set would replace it; the row with two
  // cookie fields needs both, in this order.
  for (const auto& [name, value] : fields) req.insert(name, value);
  return req;
}

// request_token extracts a token without asking whether it is known, so token=unknown in a cookie
// hides the Bearer value beside it. A cookie without a token falls through to Authorization, where
// the scheme's case matters and one space is removed: two spaces leave " abc".
TEST(HttpLogins, TokenOfARequest) {
  using F = http::field;
  const struct {
    std::vector<std::pair<F, std::string>> fields;
    const char* token;  // null: none
  } cases[] = {
      {{{F::cookie, "lang=en; token=abc; theme=dark"}}, "abc"},
      {{{F::cookie, "lang=en; token=abc"}}, "abc"},
      {{{F::cookie, "mytoken=abc"}}, "abc"},                         // searched anywhere
      {{{F::cookie, "token= a b ;x"}}, " a b "},                     // spaces kept
      {{{F::cookie, "token=abc"}, {F::cookie, "token=def"}}, "abc"},  // the first field
      {{{F::cookie, "token=unknown"}, {F::authorization, "Bearer abc"}}, "unknown"},  // the cookie wins
      {{{F::cookie, "lang=en"}, {F::authorization, "Bearer abc"}}, "abc"},
      {{{F::cookie, "a=b"}, {F::authorization, "Bearer abc"}}, "abc"},  // too short a cookie
      {{{F::authorization, "Bearer abc"}}, "abc"},
      {{{F::authorization, "bearer abc"}}, nullptr},
      {{{F::authorization, "Bearer  abc"}}, " abc"},
      {{{F::authorization, "Basic abc"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    std::string token;
    const bool found = request_token(with_fields(c.fields), token);
    ASSERT_EQ(found, c.token != nullptr) << (c.token ? c.token : "(none)");
    if (found) {
      EXPECT_EQ(token, c.token);
    }
  }
}

class WebLogins : public tulk_test::EnvFixture {
 protected:
  WebLogins() {
    // The second field is the tier: 1 for ann, 3 for bob. RemovedAccountLogsOut relies on there
    // being no account named gone here.
    put("accounts", "# accounts\n\nann:1:00000000000000000000000000000000:Ann\nbob:3:00000000000000000000000000000000:Bob\n");
    prepare();
  }
  static request bearer(const std::string& token) { return with_fields({{http::field::authorization, "Bearer " + token}}); }
};

TEST_F(WebLogins, LookupReadsTheCurrentTier) {
  web_logins logins(*env);
  ASSERT_TRUE(logins.add("t1", "ann", 1));
  EXPECT_FALSE(logins.add("t1", "bob", 3));  // taken
  const HttpSession* s = logins.check_http_auth(bearer("t1"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->user, "ann");
  EXPECT_EQ(s->tier, 1u);
  // The login was added with tier 1, yet the same token reads 3 after this change: the tier comes
  // from the account at lookup, not from the value given to add.
  tulk::account_writer(*env, "ann").tier(tulk::tier::proofreader);
  s = logins.check_http_auth(bearer("t1"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tier, 3u);
  EXPECT_EQ(logins.check_http_auth(bearer("t2")), nullptr);
}

// Times are passed in, so the test never waits. The check at 11 h restarts t1's 12 hours, which is
// why 22 h still passes; t2, unused since t0, fails one second past its 12 hours.
TEST_F(WebLogins, UnusedLoginsExpire) {
  using namespace std::chrono_literals;
  web_logins logins(*env);
  const auto t0 = web_logins::clock::now();
  ASSERT_TRUE(logins.add("t1", "ann", 1, t0));
  ASSERT_TRUE(logins.add("t2", "bob", 3, t0));
  EXPECT_NE(logins.check_http_auth(bearer("t1"), t0 + 11h), nullptr);  // use renews it
  EXPECT_NE(logins.check_http_auth(bearer("t1"), t0 + 22h), nullptr);
  EXPECT_EQ(logins.check_http_auth(bearer("t2"), t0 + 12h + 1s), nullptr);
  ASSERT_TRUE(logins.add("t3", "bob", 3, t0 + 35h));  // sweeps t1, unused since 22 h
  // At 35 h t1 has been idle for 13 h and t2 is gone as well, so t3 is the one entry left.
  EXPECT_EQ(logins.size(), 1u);
}

TEST_F(WebLogins, RemovedAccountLogsOut) {
  web_logins logins(*env);
  // add accepts a user that has no account; it is the lookup that refuses the token and also drops
  // the entry, hence the size of 0 afterwards.
  ASSERT_TRUE(logins.add("t1", "gone", 1));
  EXPECT_EQ(logins.check_http_auth(bearer("t1")), nullptr);
  EXPECT_EQ(logins.size(), 0u);
}

}  // namespace
