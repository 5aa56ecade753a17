// The configuration entries of the client programs, and the terminal echo
// switch (core pieces the export tool is the first to use).
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "corelib/ask-secret.hh"
#include "corelib/config-entry.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;

// Checks configuration entries that write into variables of the caller, the filling of such
// entries from a file, and the switching off of terminal echo. An entry keeps references to its
// targets, so the tests call set and then look at their own variables. A row of this struct pairs
// a value with the error text it must raise, or with the host and port it must yield. The echo
// tests use a pipe and a pseudo-terminal, so they need no real terminal.
struct server_case {
  std::string value;
  std::string error;  // empty: accepted
  std::string host;
  std::uint16_t port;
};

TEST(HostPortCfg, SplitsAtTheLastColon) {
  // Only the last colon separates, so ::1:443 gives host ::1 and port 443. Leading zeros do not
  // count against the range, and a lone colon is reported as an empty host, not an empty port.
  const std::vector<server_case> table = {
      {"h:1", "", "h", 1},
      {"::1:443", "", "::1", 443},
      {"a.example:0065535", "", "a.example", 65535},
      {"h:", "Failed to parse `client.server', empty PORT: h:", "", 0},
      {":5", "Failed to parse `client.server', empty HOST: :5", "", 0},
      {":", "Failed to parse `client.server', empty HOST: :", "", 0},
      {"h", "Failed to parse `client.server': h", "", 0},
      {"h:0", "PORT out of range", "", 0},
      {"h:x", "invalid PORT", "", 0},
  };
  for (const auto& c : table) {
    std::string host;
    std::uint16_t port = 0;
    const auto e = tulk::host_port_cfg("client.server", host, port);
    EXPECT_EQ(e.key, "client.server");
    try {
      EXPECT_EQ(e.set(c.value), c.error.empty()) << c.value;
      // Reached only when set did not throw, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "") << c.value;
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()), c.error) << c.value;
    }
    EXPECT_EQ(host, c.host) << c.value;  // nothing half-assigned
    EXPECT_EQ(port, c.port) << c.value;
    // An empty value changes nothing and only tells whether the target is set: true after an
    // accepted value, false after a refused one.
    EXPECT_EQ(e.set(""), !c.error.empty() ? false : true) << c.value;
  }
}

TEST(StringCfg, EmptyChangesNothing) {
  std::string s;
  const auto e = tulk::string_cfg("client.user", s);
  EXPECT_FALSE(e.set(""));
  EXPECT_TRUE(e.set("ann"));
  EXPECT_TRUE(e.set(""));
  EXPECT_EQ(s, "ann");
}

TEST(FillFromConfig, OnlyWhatIsNotSetAndOneWarningForAReadablePassword) {
  tulk_test::TempDir tmp;
  const auto p = tmp / "c.cfg";
  tulk_test::write_file(p, "[client]\nserver=file:2\nuser=file-user\npassword=pw\n");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // host and port are already set, so file:2 from the file must not replace them, while the empty
  // user and password are filled.
  std::string host = "cli", user, password;
  std::uint16_t port = 1;
  std::ostringstream warn;
  tulk::fill_from_config(p, {tulk::host_port_cfg("client.server", host, port), tulk::string_cfg("client.user", user),
                             tulk::string_cfg("client.password", password)},
                         warn);
  EXPECT_EQ(host, "cli");
  EXPECT_EQ(port, 1);
  EXPECT_EQ(user, "file-user");
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(warn.str(), "warning: " + testing::PrintToString(p.string()) +
                            " holds client.password and can be read by group or others\n");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  // The stream accumulates, so the first warning has to go before the second check.
  warn.str("");
  tulk::fill_from_config(p, {}, warn);
  EXPECT_EQ(warn.str(), "");
}

TEST(AskSecret, NoTerminalNothingChanges) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // A pipe has no terminal settings, so the call reports failure and there is nothing to put
    // back. The inner block ends the object before the descriptor is closed.
    tulk::ask_secret s(fds[0]);
    EXPECT_NE(s.try_turnoff_echo(), 0);
    EXPECT_FALSE(s.will_restore());
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(AskSecret, EchoOffUntilTheOwnerGoes) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const auto echo = [&] {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echo());
  {
    tulk::ask_secret s(slave);
    EXPECT_EQ(s.try_turnoff_echo(), 0);
    EXPECT_FALSE(echo());
    // The duty to restore moves along with the object; s lives on to the end of the block but must
    // no longer touch the terminal.
    tulk::ask_secret moved(std::move(s));
    EXPECT_FALSE(s.will_restore());
    EXPECT_TRUE(moved.will_restore());
    { tulk::ask_secret gone(std::move(s)); }  // the moved-from one restores nothing
    EXPECT_FALSE(echo());
  }
  // The destructor of moved has run by now and turned echo on again.
  EXPECT_TRUE(echo());
  close(slave);
  close(master);
}

}  // namespace
