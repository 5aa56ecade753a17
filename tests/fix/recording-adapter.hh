// A recording window adapter for headless session tests: the session's
// loops (a GUI io_context that the test thread runs, an io thread, a pool,
// the client TLS context) and a window that records every call it gets as
// one text, "name|arg|arg...". The adapter checks the window's guard, so a
// window dropped mid-work records nothing more.
//
// The GL provider is a parameter: the recording one (recording-gl-funcs.hh)
// for sessions without a canvas, Qt's table for a test canvas. GLSL sources
// come from the source tree (the compile definition TULK_SOURCE_DIR), where
// a test can hide one.
//
// Threads: the window is touched on the GUI loop only, which the test
// thread runs (run_until); the io thread and the pool are the session's.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/tls-context.hh"
#include "fix/graph/edge-model.hh"
#include "recording-gl-funcs.hh"

namespace fix_testing {

namespace asio = boost::asio;

// The GL provider of a session without a canvas: every call is logged.
using null_gl = tulk_test::RecordingFuncs;

// The resource set's GLSL sources read from the source tree; a path in
// hidden() reads as missing.
struct tree_resources {
  static std::set<std::string>& hidden() {
    static std::set<std::string> paths;
    return paths;
  }
  std::string load(const char* path) const {
    const std::string p(path);
#ifdef TULK_SOURCE_DIR
    const char* root = TULK_SOURCE_DIR;
#else
    const char* root = std::getenv("TULK_SOURCE_DIR");
#endif
    if (!root || hidden().count(p) || !p.starts_with("/glsl/")) return {};
    std::ifstream in(std::string(root) + "/source/fix/resources/shaders/" + p.substr(6), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

class session_loops {
 public:
  session_loops() : _io_thread([this] { io.run(); }) {}
  ~session_loops() {
    _io_work.reset();
    io.stop();
    _io_thread.join();
    pool.join();
  }
  session_loops(const session_loops&) = delete;
  session_loops& operator=(const session_loops&) = delete;

  // Runs the GUI loop on this thread until pred() holds or the time is up.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      gui.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Runs fn on the GUI loop and waits for it.
  void run_on_gui(const std::function<void()>& fn) {
    bool done = false;
    asio::post(gui, [&] {
      fn();
      done = true;
    });
    run_until([&] { return done; });
  }
  // Runs what is queued on the GUI loop for a while.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(200)) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) gui.run_one_for(std::chrono::milliseconds(10));
  }

  asio::io_context gui;
  asio::io_context io;
  asio::thread_pool pool{2};
  asio::ssl::context ssl = tulk::connection::client_tls_context();

 private:
  asio::executor_work_guard<asio::io_context::executor_type> _gui_work{gui.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> _io_work{io.get_executor()};
  std::thread _io_thread;
};

struct recording_window {
  std::vector<std::string> calls;
  // Called after list_select is recorded, as the neuron list calls back
  // into the session when a row gets selected.
  std::function<void(tulk::node_id)> on_list_select;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // What the range editors (global, close-up) report as their limits.
  std::array<std::array<double, 2>, 2> range_limits{{{0, 1}, {0, 1}}};
  // The test canvas's framebuffer and context, when a test has one.
  std::function<unsigned()> canvas_framebuffer;
  std::function<void()> make_current, done_current;

  bool has(std::string_view prefix) const {
    for (const auto& c : calls)
      if (c.starts_with(prefix)) return true;
    return false;
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }
  // The first call with this name ("name|..."), or "".
  std::string first(std::string_view name) const {
    for (const auto& c : calls)
      if (c.starts_with(std::string(name) + "|") || c == name) return c;
    return {};
  }
};

template <class GL = null_gl, class Res = tree_resources>
class basic_recording_adapter : protected GL {
 public:
  using window_type = recording_window;
  using Resources = Res;

  explicit basic_recording_adapter(session_loops& loops) : _loops(&loops) {}
  virtual ~basic_recording_adapter() = default;

  asio::io_context::executor_type ui_executor() const { return _loops->gui.get_executor(); }
  bool on_ui_thread() const { return _loops->gui.get_executor().running_in_this_thread(); }
  asio::io_context& io_context() const { return _loops->io; }
  asio::thread_pool& thread_pool() const { return _loops->pool; }
  asio::ssl::context& ssl_context() const { return _loops->ssl; }

  void set_window(recording_window* w) {
    _window = w;
    _guard = w->alive;
  }

  void window_title(std::string_view t) { rec({"window_title", t}); }
  void ui_message(std::string_view m) { rec({"ui_message", m}); }
  void ui_critical_error(std::string_view t, std::string_view i, std::string_view d) {
    rec({"ui_critical_error", t, i, d});
  }
  void critical_error(std::string_view t, std::string_view i, std::string_view d) {
    rec({"critical_error", t, i, d});
  }
  void ui_ask_password(std::string_view who, std::string_view err) {
    rec({"ui_ask_password", err.empty() ? "Authentication Required" : "Login Error", who, err});
  }
  void ui_ask_retry(std::string_view t, std::string_view i, std::string_view d) { rec({"ui_ask_retry", t, i, d}); }
  void show_login_info(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                       std::string_view e) {
    rec({"show_login_info", a, b, c, d, e});
  }
  void init_list() { rec({"init_list"}); }
  void list_select(tulk::node_id n) {
    rec({"list_select", std::to_string(n)});
    if (!_guard.expired() && _window && _window->on_list_select) _window->on_list_select(n);
  }
  void list_update(const tulk::edge_model::updater&) { rec({"list_update"}); }
  void display_login() { rec({"display_login"}); }

  class combo_helper {
   public:
    combo_helper(basic_recording_adapter& a, int view) : _a(&a), _view(view) {}
    void add(std::string_view label, std::uint64_t value, bool selected) {
      _a->rec({"combo", std::to_string(_view), label, std::to_string(value), selected ? "selected" : ""});
    }

   private:
    basic_recording_adapter* _a;
    int _view;
  };
  combo_helper combo(int view) { return {*this, view}; }
  void ui_enable_channel(int view, bool on) { rec({"ui_enable_channel", std::to_string(view), on ? "1" : "0"}); }
  void ui_set_range(int view, const std::array<double, 4>& s) {
    std::string t;
    for (double v : s) t += (t.empty() ? "" : " ") + std::to_string(v);
    rec({"ui_set_range", std::to_string(view), t});
  }
  void ui_attach_slave(int view) { rec({"ui_attach_slave", std::to_string(view)}); }
  void ui_enable_action(std::string_view name, bool on) { rec({"ui_enable_action", name, on ? "1" : "0"}); }
  void ui_canvas_cursor(int c) { rec({"ui_canvas_cursor", std::to_string(c)}); }
  void ui_progress(bool on, int v) { rec({"ui_progress", on ? "1" : "0", std::to_string(v)}); }
  void ui_update_canvas() { rec({"ui_update_canvas"}); }
  void ui_set_description(std::string_view t) { rec({"ui_set_description", t}); }
  void ui_set_statistics(std::string_view t) { rec({"ui_set_statistics", t}); }
  void ui_set_slices(int which, int n) { rec({"ui_set_slices", std::to_string(which), std::to_string(n)}); }
  std::array<double, 2> ui_range_limits(int view) {
    rec({"ui_range_limits", std::to_string(view)});
    if (_guard.expired() || !_window) return {0, 1};
    return _window->range_limits[static_cast<std::size_t>(view)];
  }
  void ui_wait_cursor(bool on) { rec({"ui_wait_cursor", on ? "1" : "0"}); }
  void ui_set_detailed_statistics(std::string_view t) { rec({"ui_set_detailed_statistics", t}); }
  void ui_indicate_can_edit(int flag) { rec({"ui_indicate_can_edit", std::to_string(flag)}); }
  void ui_enable_view_highlight(int state) { rec({"ui_enable_view_highlight", std::to_string(state)}); }
  // The canvas's framebuffer and context, as the test's canvas provides
  // them (none: framebuffer 0, nothing to make current). Not recorded: they
  // run every frame and pick.
  unsigned ui_canvas_framebuffer() const {
    return !_guard.expired() && _window && _window->canvas_framebuffer ? _window->canvas_framebuffer() : 0;
  }
  void ui_canvas_make_current() {
    if (!_guard.expired() && _window && _window->make_current) _window->make_current();
  }
  void ui_canvas_done_current() {
    if (!_guard.expired() && _window && _window->done_current) _window->done_current();
  }

 private:
  void rec(std::initializer_list<std::string_view> parts) {
    if (_guard.expired() || !_window) return;
    std::string line;
    for (auto p : parts) {
      if (!line.empty()) line += '|';
      line += p;
    }
    _window->calls.push_back(std::move(line));
  }

  session_loops* _loops;
  recording_window* _window = nullptr;
  std::weak_ptr<int> _guard;
};

using recording_adapter = basic_recording_adapter<>;

}  // namespace fix_testing
