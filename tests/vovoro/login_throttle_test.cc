// The login throttle on a clock of its own: the schedule of waits, what a
// right password clears, parallel attempts, the per-address rule, the
// quiet period and the bound on its tables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vovoro/login-throttle.hh"

namespace {

using tulk::login_throttle;
using clock_type = login_throttle::clock;
using std::chrono::milliseconds;
namespace ip = boost::asio::ip;

const ip::address kHome = ip::make_address("192.0.2.1");
const ip::address kAway = ip::make_address("192.0.2.2");

class LoginThrottle : public ::testing::Test {
 protected:
  // A refused attempt at `at` (which must be admitted).
  void refuse(std::string_view name, const ip::address& peer, clock_type::time_point at) {
    login_throttle::turn t = throttle->take(name, peer, at);
    ASSERT_TRUE(t.admitted) << name << " at +" << (at - t0) / milliseconds(1) << " ms";
    t.admitted.refused(at);
  }
  // When an attempt at `at` could be checked, in ms after t0.
  long long next_turn(std::string_view name, const ip::address& peer, clock_type::time_point at) const {
    return (throttle->next_turn(name, peer, at) - t0) / milliseconds(1);
  }

  std::shared_ptr<login_throttle> throttle = login_throttle::make();
  const clock_type::time_point t0 = clock_type::now();
};

TEST_F(LoginThrottle, WaitsDoubleFromTheFifthRefusalUpToFourSeconds) {
  // The wait before each attempt after the one before was refused at once.
  const long long expected[] = {0, 0, 0, 0, 0, 250, 500, 1000, 2000, 4000, 4000, 4000};
  clock_type::time_point at = t0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    login_throttle::turn t = throttle->take("ann", kHome, at);
    const long long wait = t.admitted ? 0 : (t.retry_at - at) / milliseconds(1);
    EXPECT_EQ(wait, expected[i]) << "attempt " << i + 1;
    if (!t.admitted) {
      at = t.retry_at;
      t = throttle->take("ann", kHome, at);
      ASSERT_TRUE(t.admitted) << "attempt " << i + 1;
    }
    t.admitted.refused(at);
  }
}

TEST_F(LoginThrottle, ARightPasswordClearsTheNameButNotTheAddress) {
  for (int i = 0; i < 5; ++i) refuse("ann", kHome, t0);
  const auto later = t0 + milliseconds(250);
  login_throttle::turn t = throttle->take("ann", kHome, later);
  ASSERT_TRUE(t.admitted);
  t.admitted.opened(later);
  EXPECT_EQ(next_turn("ann", kHome, later), 250);  // at once
  for (int i = 0; i < 4; ++i) refuse("ann", kHome, later);
  EXPECT_EQ(next_turn("ann", kHome, later), 250) << "counting started afresh";
  EXPECT_EQ(throttle->addresses(), 1u) << "the address keeps its nine refusals";
}

TEST_F(LoginThrottle, AMissingOutcomeCountsAsARefusal) {
  for (int i = 0; i < 5; ++i) {
    login_throttle::turn t = throttle->take("ann", kHome, t0);
    ASSERT_TRUE(t.admitted);
  }  // the tickets end without a word: a connection gone, a failed check
  EXPECT_GT(next_turn("ann", kHome, t0 + milliseconds(1)), 1);
}

TEST_F(LoginThrottle, ParallelAttemptsGetNoMoreTurns) {
  std::vector<login_throttle::ticket> checking;
  for (int i = 0; i < 5; ++i) checking.push_back(std::move(throttle->take("ann", kHome, t0).admitted));
  for (const auto& t : checking) ASSERT_TRUE(t);
  // A sixth waits for the outcomes of the five, wherever it comes from.
  EXPECT_FALSE(throttle->take("ann", kAway, t0).admitted);
  for (auto& t : checking) t.refused(t0);
  EXPECT_EQ(next_turn("ann", kAway, t0), 250);
  // Over the line, one attempt at a time.
  login_throttle::turn first = throttle->take("ann", kAway, t0 + milliseconds(250));
  ASSERT_TRUE(first.admitted);
  EXPECT_FALSE(throttle->take("ann", kHome, t0 + milliseconds(250)).admitted);
}

TEST_F(LoginThrottle, AnAddressThatSpraysManyNamesWaitsForEveryName) {
  for (int i = 0; i < 20; ++i) refuse("nobody" + std::to_string(i), kHome, t0);
  EXPECT_EQ(next_turn("ann", kHome, t0), 250) << "a name never tried, from the spraying address";
  EXPECT_EQ(next_turn("ann", kAway, t0), 0) << "the same name from elsewhere";
  EXPECT_EQ(next_turn("nobody0", kAway, t0), 0) << "one refusal of that name is far from its line";
}

TEST_F(LoginThrottle, QuietKeysAreForgotten) {
  for (int i = 0; i < 9; ++i) {
    const long long ready = next_turn("ann", kHome, t0 + milliseconds(4000 * i));
    refuse("ann", kHome, t0 + milliseconds(ready));
  }
  const auto quiet = t0 + milliseconds(4000 * 9) + login_throttle::kForgetAfter;
  EXPECT_EQ(next_turn("ann", kHome, quiet), (quiet - t0) / milliseconds(1));
  refuse("other", kAway, quiet);  // a later attempt sweeps the quiet ones out
  EXPECT_EQ(throttle->names(), 1u);
  EXPECT_EQ(throttle->addresses(), 1u);
  for (int i = 0; i < 4; ++i) refuse("ann", kHome, quiet);
  EXPECT_EQ(next_turn("ann", kHome, quiet), (quiet - t0) / milliseconds(1)) << "counting started afresh";
}

TEST_F(LoginThrottle, CyclingNamesAndAddressesKeepsTheTablesBoundedAndTheHotNameHeld) {
  for (int i = 0; i < 7; ++i) refuse("ann", kHome, t0 + milliseconds(4000 * i));
  const auto flood = t0 + milliseconds(4000 * 7);
  for (std::size_t i = 0; i < 3 * login_throttle::kCapacity; ++i) {
    const ip::address peer = ip::make_address_v4(0x0a000000u + static_cast<std::uint32_t>(i));
    refuse("n" + std::to_string(i), peer, flood);
  }
  EXPECT_LE(throttle->names(), login_throttle::kCapacity);
  EXPECT_LE(throttle->addresses(), login_throttle::kCapacity);
  refuse("ann", kAway, flood);
  EXPECT_EQ(next_turn("ann", kAway, flood), (flood - t0) / milliseconds(1) + 2000) << "ann's count survived the flood";
}

TEST_F(LoginThrottle, LongNamesShareAKey) {
  const std::string stem(login_throttle::kNameKeyBytes, 'x');
  for (int i = 0; i < 5; ++i) refuse(stem + std::to_string(i), kAway, t0);
  EXPECT_EQ(throttle->names(), 1u);
}

TEST(LoginThrottleAddress, KeysOfAddresses) {
  const auto key = [](const char* text) { return login_throttle::address_key(ip::make_address(text)); };
  EXPECT_EQ(key("192.0.2.7"), key("::ffff:192.0.2.7"));  // mapped into IPv6
  EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));  // one /64
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_NE(key("::1"), key("0.0.0.1"));
}

}  // namespace
