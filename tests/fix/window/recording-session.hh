// A Session that records every call as one text, "name|arg|arg...", so the
// window's tests see exactly which operation each action, dialog and
// canvas event reaches. GUI thread only.
#pragma once

#include <QStringList>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fix/session.hh"

namespace fix_window_testing {

// Stands in for the real session: the overrides pass their name and arguments to rec, which turns
// each argument into text and appends one line to calls. Nothing else happens in them, so a test
// sees what the window asked for and no effect of it. Tests either search calls directly or use
// take, which joins the lines and empties the list, so each comparison covers only what came after
// the previous one.
class recording_session : public tulk::fix::Session {
 public:
  // Keeps call order and grows until take or a test clears it.
  std::vector<std::string> calls;

  // The calls since the last take, joined by "; ".
  std::string take() {
    std::string out;
    // The separator goes in only once out has text, so one call has none around it and no calls
    // give an empty string.
    for (const auto& c : calls) out += (out.empty() ? "" : "; ") + c;
    calls.clear();
    return out;
  }

  void login() override { rec("login"); }
  // The named parameter is an lvalue here, so rec copies the text and the caller's string is not
  // moved from.
  void got_passwd(std::string&& p) override { rec("got_passwd", p); }
  void retry_connect() override { rec("retry_connect"); }
  void change_total_slices(std::int32_t n) override { rec("change_total_slices", n); }
  void change_shown_slices(std::int32_t n) override { rec("change_shown_slices", n); }
  void toggle_slice(bool on) override { rec("toggle_slice", on); }
  void toggle_data_only(bool on) override { rec("toggle_data_only", on); }
  void xfunc_global_changed(double lo, double hi) override { rec("xfunc_global_changed", lo, hi); }
  void xfunc_closeup_changed(double lo, double hi) override { rec("xfunc_closeup_changed", lo, hi); }
  void activate_global_view() override { rec("activate_global_view"); }
  void activate_closeup_view() override { rec("activate_closeup_view"); }
  void highlight_loop() override { rec("highlight_loop"); }
  void highlight_neuron(std::int32_t d) override { rec("highlight_neuron", d); }
  void highlight_raised() override { rec("highlight_raised"); }
  void highlight_orphan() override { rec("highlight_orphan"); }
  void select_closeup_changed(std::uint32_t c) override { rec("select_closeup_changed", c); }
  void highlight_reset() override { rec("highlight_reset"); }
  void select_global_changed(std::uint32_t c) override { rec("select_global_changed", c); }
  void change_scale(std::int32_t s) override { rec("change_scale", s); }
  void goto_position(std::string_view t) override { rec("goto_position", t); }
  void goto_next_error() override { rec("goto_next_error"); }
  void clear_end_state() override { rec("clear_end_state"); }
  void resolve_error(std::string_view t) override { rec("resolve_error", t); }
  void report_error(std::string_view t) override { rec("report_error", t); }
  void raise_node() override { rec("raise_node"); }
  void create_neuron(std::string&& n) override { rec("create_neuron", n); }
  void rename_neuron(std::string&& n) override { rec("rename_neuron", n); }
  void remove_neuron() override { rec("remove_neuron"); }
  void tracing_extend() override { rec("tracing_extend"); }
  void tracing_branch() override { rec("tracing_branch"); }
  void tracing_attach(std::int32_t how) override { rec("tracing_attach", how); }
  void tracing_end() override { rec("tracing_end"); }
  void tracing_end_as(std::string&& s) override { rec("tracing_end_as", s); }
  void tracing_delete() override { rec("tracing_delete"); }
  void tracing_examine() override { rec("tracing_examine"); }
  void view_refresh() override { rec("view_refresh"); }
  void update_details() override { rec("update_details"); }
  // The cast picks the integer overload of text whatever type node_id has.
  void select_node(tulk::node_id n) override { rec("select_node", static_cast<std::uint32_t>(n)); }
  void select_noise(std::string_view t) override { rec("select_noise", t); }
  void save_img(std::string&& f) override { rec("save_img", f); }
  void goto_target() override { rec("goto_target"); }
  void tracing_connect() override { rec("tracing_connect"); }
  void init_opengl(std::int32_t a, std::int32_t b, std::int32_t c) override { rec("init_opengl", a, b, c); }
  void deinit_opengl() override { rec("deinit_opengl"); }
  void canvas_resize(std::int32_t w, std::int32_t h) override { rec("canvas_resize", w, h); }
  void canvas_scale_factor_changed(std::int32_t f) override { rec("canvas_scale_factor_changed", f); }
  // The number of frames is not fixed, so recording them would make exact comparisons of take vary
  // from run to run.
  void canvas_render() override {}  // every frame: not recorded
  void canvas_pressed(std::int32_t b, double x, double y, bool s, bool c, bool a, bool d) override {
    // Flags print in parameter order: a left press with Shift at 10, 20 gives
    // canvas_pressed|1|10|20|1|0|0|0.
    rec("canvas_pressed", b, x, y, s, c, a, d);
  }
  void canvas_released(std::int32_t b, double x, double y) override { rec("canvas_released", b, x, y); }
  void canvas_motion(double x, double y) override { rec("canvas_motion", x, y); }
  void canvas_scroll(double d) override { rec("canvas_scroll", d); }
  void set_autosel_len(double len) override { rec("set_autosel_len", len); }

 private:
  static std::string text(std::string_view s) { return std::string(s); }
  static std::string text(const std::string& s) { return s; }
  // Being no template, this wins over the integral overload for a bool. It would also take a
  // string literal, as pointer to bool beats the conversion to string_view, so pass text to rec as
  // a string or string_view.
  static std::string text(bool b) { return b ? "1" : "0"; }
  // Prints up to six significant digits without trailing zeros: 7.5 stays 7.5 and 1.0 becomes 1,
  // where std::to_string would give 7.500000.
  static std::string text(double d) { return QString::number(d).toStdString(); }
  template <class I>
  static std::string text(I i) requires std::is_integral_v<I> {
    return std::to_string(i);
  }
  template <class... A>
  void rec(const char* name, const A&... args) {
    // The fold below appends the arguments from left to right, each after a bar; with none, the
    // line is just the name. For example, canvas_resize with 640 and 480 becomes
    // canvas_resize|640|480.
    std::string line = name;
    ((line += "|" + text(args)), ...);
    calls.push_back(std::move(line));
  }
};

}  // namespace fix_window_testing
