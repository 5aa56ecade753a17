// parse_basic: Authorization values as a table, the malformed ones with
// their padding in every place a peer can put it; same_credential, which
// lets a connection skip the check of a credential it has shown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "vovoro/http-data-auth.hh"

namespace {

using tulk::http_PRIV::parse_basic;
using tulk::http_PRIV::same_credential;

struct basic_case {
  const char* field;
  std::optional<std::pair<std::string, std::string>> want;  // none: refused
};

TEST(HttpBasicCredentials, Table) {
  const basic_case cases[] = {
      {"Basic cDpzZWNyZXQtcHc=", {{"p", "secret-pw"}}},
      {"basic   cDpzZWNyZXQtcHc=  ", {{"p", "secret-pw"}}},
      {"Basic cDp4", {{"p", "x"}}},           // no padding
      {"Basic cDp4eQ==", {{"p", "xy"}}},      // two
      {"Basic cDp4eXo=", {{"p", "xyz"}}},     // one, after a whole group
      {"Basic Og==", {{"", ""}}},             // ":" alone
      {"Basic =", std::nullopt},
      {"Basic ==", std::nullopt},
      {"Basic ===", std::nullopt},
      {"Basic ====", std::nullopt},
      {"Basic A===", std::nullopt},
      {"Basic AA==", std::nullopt},  // one byte, no ':'
      {"Basic ========", std::nullopt},
      {"Basic cDp4====", std::nullopt},
      {"Basic cDp4eQ==cDp4", std::nullopt},  // padding inside
      {"Basic cD=4", std::nullopt},
      {"Basic cDp!", std::nullopt},
      {"Basic ", std::nullopt},
      {"Bearer cDpzZWNyZXQtcHc=", std::nullopt},
      {"Basic cHNlY3JldA==", std::nullopt},  // no ':'
  };
  for (const auto& c : cases) {
    const auto got = parse_basic(c.field);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.field;
    if (!got) continue;
    EXPECT_EQ(got->user, c.want->first) << c.field;
    EXPECT_EQ(got->password, c.want->second) << c.field;
  }
}

TEST(HttpBasicCredentials, SameCredential) {
  struct {
    const char* shown;
    const char* field;
    bool same;
  } const cases[] = {
      {"Basic cDpzZWNyZXQtcHc=", "Basic cDpzZWNyZXQtcHc=", true},
      {"", "", false},  // nothing shown yet opens nothing
      {"Basic cDpzZWNyZXQtcHc=", "Basic cDpzZWNyZXQtcHc", false},
      {"Basic cDpzZWNyZXQtcHc", "Basic cDpzZWNyZXQtcHc=", false},
      {"Basic cDpzZWNyZXQtcHc=", "Basic cDpzZWNyZXQtcHd=", false},
      {"Basic cDpzZWNyZXQtcHc=", "basic cDpzZWNyZXQtcHc=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_credential(c.shown, c.field), c.same) << c.shown << " / " << c.field;
}

}  // namespace
