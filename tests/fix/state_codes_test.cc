// The state table's effects on the window, stage by stage, against the
// real server: which actions are enabled, the canvas cursor, the edit
// indicator, the highlight actions and the progress bar.
#include <gtest/gtest.h>

#include <map>

#include "session-testing.hh"

namespace {

using namespace fix_testing;

// The last value each effect was given: "action:<name>", "cursor",
// "indicator", "highlight", "progress".
std::map<std::string, std::string> effects(const recording_window& w) {
  std::map<std::string, std::string> out;
  for (const auto& c : w.calls) {
    // Field i of a call, counted from 0 between the bars: for "ui_enable_action|view_refresh|0",
    // part(1) is "view_refresh" and part(2) is "0". For the last field find() gives npos and
    // substr() stops at the end of the string. The field must exist: past the last one, npos + 1
    // wraps to 0 and the search starts over at the front.
    auto part = [&c](int i) {
      std::size_t b = 0;
      for (int k = 0; k < i; ++k) b = c.find('|', b) + 1;
      return c.substr(b, c.find('|', b) - b);
    };
    if (c.starts_with("ui_enable_action|")) out["action:" + part(1)] = part(2);
    if (c.starts_with("ui_canvas_cursor|")) out["cursor"] = part(1);
    if (c.starts_with("ui_indicate_can_edit|")) out["indicator"] = part(1);
    if (c.starts_with("ui_enable_view_highlight|")) out["highlight"] = part(1);
    if (c.starts_with("ui_progress|")) out["progress"] = part(1) + "," + part(2);
  }
  return out;
}

// One row of a stage's table: the effect's key as effects() builds it, and the last value it must
// have been given.
struct Expect {
  const char* effect;
  const char* value;
};

// Checks only the effects listed, in any order. A wrong value is reported and the loop goes on; an
// effect never set ends this call, since there is no entry to read.
void check(const std::map<std::string, std::string>& got, const std::vector<Expect>& table, const char* stage) {
  for (const auto& [effect, value] : table) {
    const auto it = got.find(effect);
    ASSERT_NE(it, got.end()) << stage << ": " << effect << " never set";
    EXPECT_EQ(it->second, value) << stage << ": " << effect;
  }
}

TEST_F(SessionServer, EachStageSetsItsActionsCursorAndIndicator) {
  srv.start();
  make_session("root", kRootPw);
  // Built and applied once: only file_open of the table is enabled.
  const std::vector<Expect> initial = {
      {"action:file_open", "1"},     {"action:file_close", "0"},     {"action:file_props", "0"},
      {"action:goto_position", "0"}, {"action:next_error", "0"},     {"action:goto_target", "0"},
      {"action:pick_current", "0"},  {"action:neuron_create", "0"},  {"action:neuron_rename", "0"},
      {"action:neuron_remove", "0"}, {"action:clear_state", "0"},    {"action:resolve_error", "0"},
      {"action:report_error", "0"},  {"action:raise_node", "0"},     {"action:tracing_connect", "0"},
      {"action:tracing_extend", "0"}, {"action:tracing_branch", "0"}, {"action:tracing_attach", "0"},
      {"action:tracing_end", "0"},   {"action:tracing_end_as", "0"}, {"action:tracing_delete", "0"},
      {"action:tracing_examine", "0"}, {"action:view_data_only", "0"}, {"action:view_slice", "0"},
      {"action:view_global", "0"},   {"action:view_closeup", "0"},   {"action:view_mixed", "0"},
      {"action:view_channels", "0"}, {"action:view_refresh", "0"},   {"cursor", "14"},
      {"indicator", "0"},            {"highlight", "-1"},            {"progress", "0,0"},
  };
  // No canvas has been set up yet, so these values come from building the session alone.
  check(effects(*window), initial, "built");
  // The table never touches these.
  for (const char* name : {"file_launch", "file_options", "file_quit", "select_noise", "autosel_length",
                           "view_quality", "help_manual", "help_about", "tools_save_img"})
    EXPECT_EQ(effects(*window).count(std::string("action:") + name), 0u) << name;
  // The first apply runs the codes last registered first: the repaint
  // code before the highlight actions.
  std::size_t first_highlight = window->calls.size(), first_action = 0;
  // first_highlight starts past the last index, so that min() keeps the earliest match. The two
  // results are positions in the call list, and the smaller one was called first.
  for (std::size_t i = 0; i < window->calls.size(); ++i) {
    if (window->calls[i].starts_with("ui_enable_view_highlight")) first_highlight = std::min(first_highlight, i);
    if (window->calls[i] == "ui_enable_action|view_refresh|0") first_action = i;
  }
  EXPECT_LT(first_action, first_highlight);

  // From here on the map holds only what is sent after this point. An effect that is not sent
  // again is reported as never set, even if its old value was right.
  window->calls.clear();
  on_gui([&] { session->init_opengl(2, 640, 480); });
  // Starting the canvas is enough to connect: open and close swap their values before anything has
  // loaded.
  check(effects(*window), {{"action:file_open", "0"}, {"action:file_close", "1"}}, "connecting");
  EXPECT_EQ(session->stage(), SessionStage::Connecting);

  ASSERT_TRUE(wait_loaded()) << calls();
  ASSERT_FALSE(has_box()) << calls();
  const std::vector<Expect> ready = {
      {"action:file_props", "1"},    {"action:goto_position", "1"}, {"action:next_error", "1"},
      {"action:view_data_only", "1"}, {"action:view_slice", "1"},   {"action:view_global", "1"},
      {"action:view_closeup", "1"},  {"action:view_mixed", "1"},    {"action:view_channels", "1"},
      {"action:view_refresh", "1"},  {"action:tracing_end", "1"},   {"action:tracing_end_as", "1"},
      {"action:pick_current", "1"},  {"cursor", "2"},               {"indicator", "1"},
      {"highlight", "1"},
  };
  // The calls since the clear cover both connecting and ready, and the last one counts: whatever
  // connecting had sent for these actions, ready must have replaced it.
  check(effects(*window), ready, "ready");
  // No target yet, no list selection, no path: these stay off.
  const std::vector<Expect> still_off = {
      {"action:goto_target", "0"},   {"action:neuron_create", "0"}, {"action:neuron_rename", "0"},
      {"action:tracing_extend", "0"}, {"action:tracing_delete", "0"}, {"action:file_open", "0"},
  };
  // Zero is not taken for granted here: each of these actions must have been sent again since the
  // clear, with 0 as its last value.
  check(effects(*window), still_off, "ready");
}

TEST_F(SessionServer, WithoutArgumentsTheCanvasOpensTheLoginDialog) {
  srv.start();
  make_session("root", kRootPw);
  // The arguments must go before the canvas is set up, because that set-up is what decides between
  // connecting and showing the dialog. The server is running, so it is not a failed connection
  // that brings up the login.
  session->_args.reset();
  window->calls.clear();
  on_gui([&] { session->init_opengl(1, 480, 360); });
  ASSERT_TRUE(wait_call("display_login"));
  check(effects(*window), {{"action:file_open", "0"}}, "no arguments");
  // No connection was begun, yet file_open is already off.
  EXPECT_EQ(session->stage(), SessionStage::Initial);
}

}  // namespace
