// The session's connect, login and selection chain against the real
// server: each failure with the window call it makes and its texts.
#include <gtest/gtest.h>

#include "session-testing.hh"

namespace {

using namespace fix_testing;

// Everything after login() runs on its own; wait_loaded() marks the end of the chain, so the calls
// and the stage are checked only after it.
TEST_F(SessionServer, LogsInSelectsAndEntersTheEditingStage) {
  srv.start();
  make_session("root", kRootPw);
  login();
  ASSERT_TRUE(wait_loaded()) << calls();
  const std::string port = std::to_string(srv.port);
  EXPECT_EQ(window->first("window_title"), "window_title|root@127.0.0.1:" + port + "/brain[*]");
  // The stage text comes from tulk::to_string, so a change of its wording does not break this
  // check, while the order of the five fields stays fixed.
  EXPECT_EQ(window->first("show_login_info"),
            "show_login_info|127.0.0.1:" + port + "|root (root)|root|" +
                std::string(tulk::to_string(tulk::stage(1))) + "|root");
  EXPECT_EQ(session->stage(), SessionStage::Ready);
  EXPECT_FALSE(window->has("critical_error")) << calls();
  EXPECT_FALSE(window->has("ui_critical_error")) << calls();
  EXPECT_TRUE(window->has("init_list"));
}

TEST_F(SessionServer, ChannelsFillTheComboBoxesInCatalogOrder) {
  srv.start();
  make_session("root", kRootPw);
  login();
  ASSERT_TRUE(wait_loaded()) << calls();
  std::vector<std::string> combos;
  // The window records its calls in order, so filtering them keeps the order in which the boxes
  // were filled.
  for (const auto& c : window->calls)
    if (c.starts_with("combo|")) combos.push_back(c);
  // The fields are box, label, value and an optional mark. Both boxes start with Disabled as 0;
  // values then count through the catalog across both boxes, so C, second in box 0, has value 3.
  // Only the first channel of each box is selected: A and B.
  EXPECT_EQ(combos, (std::vector<std::string>{"combo|0|Disabled|0|", "combo|1|Disabled|0|", "combo|0|A|1|selected",
                                              "combo|1|B|2|selected", "combo|0|C|3|"}));
  EXPECT_EQ(session->global_channel(), 1u);
  EXPECT_EQ(session->closeup_channel(), 2u);
  EXPECT_TRUE(window->has("ui_enable_channel|0|1"));
  EXPECT_TRUE(window->has("ui_enable_channel|1|1"));
  // Asserted, not expected: the next line reads element 2, which a shorter vector does not have.
  ASSERT_EQ(session->xfunc_states().size(), 3u);
  EXPECT_EQ(session->xfunc_states()[2], (std::array<double, 4>{0, 1, 0, 1}));
  EXPECT_TRUE(window->has("ui_attach_slave|0"));
  // Centred on the close-up channel: 50 voxels of size 1 on each axis.
  EXPECT_EQ(session->current().flags, 1u);
  // Positions count 1024 steps to the unit, so a centre at 50 is stored as 51200.
  EXPECT_EQ(session->current().x, 50 * 1024);
}

// One row per failure: who logs in where, and the window call expected.
struct FailureRow {
  const char* name;
  const char* user;
  const char* password;
  const char* repo;
  const char* call;  // the expected call, "name|text|informative|details"
};

// The rows fail at successive steps: login, select, permission, catalog. None may get as far as
// show_login_info or load a commit.
TEST_F(SessionServer, FailuresShowTheirBoxes) {
  const std::vector<FailureRow> rows = {
      {"locked user", "lock", "lock-pw", "brain", "ui_critical_error|Login error.|User locked.|"},
      {"unknown repository", "root", kRootPw, "nowhere", "ui_critical_error|Select error.|"},
      {"proofreader in the project", "proof", "proof-pw", "brain",
       "ui_critical_error|Permission error.|Using Tulk Fix not allowed.|"},
      {"project without catalog", "root", kRootPw, "bare", "ui_critical_error|Unable to load catalog.|"},
      {"singular direction matrix", "root", kRootPw, "singular", "ui_critical_error|Unable to load catalog.|no inverse|"},
      {"catalog without image channel", "root", kRootPw, "meshes", "ui_critical_error|Unable to load catalog.|"},
  };
  srv.start();
  for (const auto& row : rows) {
    make_session(row.user, row.password, row.repo);
    login();
    // The expected call is matched as a prefix: a row ending after the first text leaves the rest
    // open, while "no inverse|" pins the second text too. EXPECT lets the later rows run after a
    // mismatch.
    EXPECT_TRUE(wait_call(row.call)) << row.name << "\n" << calls();
    EXPECT_EQ(session->stage(), SessionStage::Connecting) << row.name;
    EXPECT_FALSE(window->has("show_login_info")) << row.name;
    EXPECT_EQ(session->history().body_count(), 0u) << row.name;
    // Each row needs a fresh session and window, but the one server started above must survive
    // this. The framework calls TearDown once more at the end, so it has to bear repeated calls.
    TearDown();
  }
}

TEST_F(SessionServer, ARefusedConnectOffersRetry) {
  // The server is not started in this test, so nothing of the fixture listens on this port.
  const auto port = server_testing::server_fixture::free_port();
  make_session("root", kRootPw, "brain", "127.0.0.1", port);
  login();
  ASSERT_TRUE(wait_call("ui_ask_retry")) << calls();
  const std::string want = "ui_ask_retry|Unable to connect to [127.0.0.1:" + std::to_string(port) + "].|";
  EXPECT_TRUE(window->first("ui_ask_retry").starts_with(want)) << calls();
  EXPECT_EQ(session->stage(), SessionStage::Connecting);
  EXPECT_FALSE(window->has("ui_message"));  // a literal address is not looked up
}

TEST_F(SessionServer, AMissingPasswordIsAskedForBeforeConnecting) {
  srv.start();
  make_session("root", "");
  login();
  ASSERT_TRUE(wait_call("ui_ask_password")) << calls();
  // Compared whole: the last field is empty because no login has failed yet.
  EXPECT_EQ(window->first("ui_ask_password"),
            "ui_ask_password|Authentication Required|root@127.0.0.1:" + std::to_string(srv.port) + "|");
  // The password resumes the waiting chain; login() is not called again.
  on_gui([&] { session->got_passwd(kRootPw); });
  ASSERT_TRUE(wait_loaded()) << calls();
  EXPECT_EQ(session->stage(), SessionStage::Ready);
}

TEST_F(SessionServer, AWrongPasswordAsksAgainWithTheReason) {
  srv.start();
  make_session("ann", "wrong");
  login();
  ASSERT_TRUE(wait_call("ui_ask_password|Login Error")) << calls();
  const std::string ask = window->first("ui_ask_password");
  EXPECT_TRUE(ask.starts_with("ui_ask_password|Login Error|ann@127.0.0.1:" + std::to_string(srv.port) + "|"));
  // Something must follow the last bar, namely the reason, whose wording is left open.
  EXPECT_GT(ask.size(), std::string("ui_ask_password|Login Error|ann@127.0.0.1:" + std::to_string(srv.port) + "|").size());
  on_gui([&] { session->got_passwd(kAnnPw); });
  ASSERT_TRUE(wait_loaded()) << calls();
  EXPECT_EQ(session->stage(), SessionStage::Ready);
  EXPECT_TRUE(window->has("show_login_info|127.0.0.1:" + std::to_string(srv.port) + "|ann (ann)|"));
}

TEST_F(SessionServer, CancellingThePromptGoesBackToTheStart) {
  srv.start();
  make_session("ann", "wrong");
  login();
  ASSERT_TRUE(wait_call("ui_ask_password")) << calls();
  // An empty password means cancel. No wait follows, so the stage must be back at Initial once
  // on_gui returns.
  on_gui([&] { session->got_passwd(""); });
  EXPECT_EQ(session->stage(), SessionStage::Initial);
}

TEST_F(SessionServer, ANameThatDoesNotResolveShowsACriticalError) {
  // Longer than a DNS name may be: refused before any query is sent.
  const std::string host(300, 'a');
  make_session("root", kRootPw, "brain", host, 7);
  login();
  ASSERT_TRUE(wait_call("ui_critical_error")) << calls();
  const std::string want = "ui_critical_error|Unable to look up `" + host + "'.|";
  const std::string got = window->first("ui_critical_error");
  EXPECT_TRUE(got.starts_with(want)) << got;
  // With an empty message the call would be want plus the closing bar, exactly want.size() + 1
  // long; anything longer holds a message.
  EXPECT_GT(got.size(), want.size() + 1) << got;  // the resolver's message
  EXPECT_TRUE(got.ends_with("|")) << got;
  EXPECT_EQ(session->stage(), SessionStage::Connecting);
  EXPECT_FALSE(window->has("ui_ask_password"));
}

TEST_F(SessionServer, ALookedUpNameTriesEachAddress) {
  srv.start();
  // localhost gives ::1 too, where the server does not listen.
  make_session("root", kRootPw, "brain", "localhost");
  login();
  ASSERT_TRUE(wait_loaded()) << calls();
  EXPECT_EQ(session->stage(), SessionStage::Ready) << calls();
  // The login info shows the numeric address that answered, not the name the session was given.
  EXPECT_TRUE(window->has("show_login_info|127.0.0.1:" + std::to_string(srv.port) + "|")) << calls();
}

}  // namespace
