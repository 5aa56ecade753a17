// The state table's effects once a repository is open, against the
// scripted peer: a target enables the target commands, a shown highlight
// holds the model (busy cursor, editing off, only the reset enabled) until
// it is reset.
#include <gtest/gtest.h>

#include <map>

#include "peer-session.hh"

namespace {

using namespace fix_testing;
using tulk::fix::Position;

// The last value each effect got, as "action:<name>", "cursor", ...
std::map<std::string, std::string> effects(const recording_window& w) {
  // Later calls overwrite earlier ones. The window's calls are not cleared between the stages of
  // the test below, so an effect that a stage leaves alone keeps its value from before.
  std::map<std::string, std::string> out;
  for (const auto& c : w.calls) {
    const auto p1 = c.find('|');
    if (p1 == std::string::npos) continue;
    const std::string name = c.substr(0, p1), rest = c.substr(p1 + 1);
    const auto p2 = rest.find('|');
    // "ui_enable_action|goto_target|1" is cut at the first bar, then the rest at the next: key
    // "action:goto_target", value "1".
    if (name == "ui_enable_action") out["action:" + rest.substr(0, p2)] = rest.substr(p2 + 1);
    if (name == "ui_canvas_cursor") out["cursor"] = rest;
    if (name == "ui_indicate_can_edit") out["indicator"] = rest;
    if (name == "ui_enable_view_highlight") out["highlight"] = rest;
  }
  return out;
}

// A model of one edge through nodes 40, 41 and 42, with the property on node 40. Points and ids
// are matched by index, so both vectors must have the same length.
tulk::model_state neuron() {
  tulk::model_state st;
  st.commit_num = 101;
  std::vector<tulk::node_id> ids{40, 41, 42};
  std::vector<tulk::node_attr> pts;
  for (auto n : ids) pts.push_back(point_of(n));
  st.edges.push_back({ids, pts});
  st.props = {{40, "root=A"}};
  return st;
}

class StateCodes : public SessionPeer {
 protected:
  // The read lock is held in r until the position has been worked out.
  Position node(tulk::node_id n) {
    auto r = session->model().lock_read();
    return tulk::fix::locate_node(Position{}, n, r);
  }
  void expect(const std::vector<std::pair<const char*, const char*>>& table, const char* when) {
    const auto got = effects(*window);
    for (const auto& [effect, value] : table) {
      const auto it = got.find(effect);
      // Stops before the end iterator is dereferenced. It leaves only this helper; the test itself
      // goes on to its next step.
      ASSERT_NE(it, got.end()) << when << ": " << effect << " never set";
      EXPECT_EQ(it->second, value) << when << ": " << effect;
    }
  }
};

TEST_F(StateCodes, ATargetAndAHighlightSetTheirActions) {
  open_model(neuron());
  ASSERT_FALSE(window->has("critical_error")) << calls();
  // Node 41 is the middle of the edge, and is located on the GUI thread within the same call that
  // sets it.
  on_gui([&] { session->set_target(node(41)); });
  expect({{"action:goto_target", "1"},
          {"action:neuron_create", "1"},
          {"action:clear_state", "1"},
          {"action:resolve_error", "1"},
          {"action:report_error", "1"},
          {"action:raise_node", "1"},
          {"cursor", "2"},
          {"indicator", "1"},
          {"highlight", "1"}},
         "target set");

  on_gui([&] { session->highlight_neuron(0); });
  loops->settle(std::chrono::milliseconds(100));
  ASSERT_TRUE(session->highlight_shown());
  // The target is still set, so goto_target stays on, while neuron_create, which the target had
  // enabled, goes off.
  expect({{"highlight", "0"},
          {"cursor", "16"},
          {"indicator", "0"},
          {"action:neuron_create", "0"},
          {"action:clear_state", "0"},
          {"action:tracing_end", "0"},
          {"action:tracing_end_as", "0"},
          {"action:view_refresh", "0"},
          {"action:goto_target", "1"}},
         "highlight shown");

  // Cursor, indicator and highlight return to the values they had before the highlight, and
  // neuron_create is on again without the target being set anew.
  on_gui([&] { session->highlight_reset(); });
  expect({{"highlight", "1"}, {"cursor", "2"}, {"indicator", "1"}, {"action:neuron_create", "1"},
          {"action:view_refresh", "1"}},
         "highlight reset");
}

}  // namespace
