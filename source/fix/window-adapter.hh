// tulk::fix::Window::Adapter: the session's only way to the window and to
// the application's loops. SessionImpl<Window::Adapter, OpenGLFunctions>
// derives from it (not publicly), and it from the GL provider, so the
// session calls GL through it.
//
// Ownership: a plain pointer to the window for the calls and a guard
// (QPointer) that turns every call into nothing once the window is gone:
// work the session posted may still arrive after the window was deleted.
// Threads: GUI thread, except the loop accessors, which any thread may use.
// Errors: none; texts are UTF-8 and become QStrings here.
#pragma once

#include <QComboBox>
#include <QPointer>

#include <array>
#include <cstdint>
#include <string_view>

#include "fix/graph/edge-model.hh"
#include "fix/opengl-functions.hh"
#include "fix/resources/resources.hh"
#include "fix/window.hh"
#include "guilib/application.hh"

namespace tulk::fix {

class Window::Adapter : protected OpenGLFunctions {
 public:
  using window_type = Window;
  // Where the canvas's GLSL sources come from (the resource set "fix").
  using Resources = tulk::fix::Resources;

  // Fills one channel combo with its signals blocked until it goes.
  class ComboHelper {
   public:
    explicit ComboHelper(QComboBox* box);
    ~ComboHelper();
    ComboHelper(ComboHelper&& o) noexcept : _box(o._box), _was_blocked(o._was_blocked) { o._box = nullptr; }
    ComboHelper(const ComboHelper&) = delete;
    ComboHelper& operator=(const ComboHelper&) = delete;
    void add(std::string_view label, std::uint64_t value, bool select);

   private:
    QComboBox* _box;
    bool _was_blocked = false;
  };

  Adapter() = default;
  ~Adapter() = default;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The loops: posting to the GUI thread always queues.
  Application::executor_type ui_executor() const { return {*Application::instance(), false}; }
  bool on_ui_thread() const { return Application::instance()->on_gui_thread(); }
  boost::asio::io_context& io_context() const { return Application::instance()->get_io_context(); }
  boost::asio::thread_pool& thread_pool() const { return Application::instance()->get_thread_pool(); }
  boost::asio::ssl::context& ssl_context() const { return Application::instance()->get_ssl_context(); }

  void set_window(Window* w) {
    _window = w;
    _guard = w;
  }

  void window_title(std::string_view text);
  void ui_critical_error(std::string_view text, std::string_view info, std::string_view details) const;
  void critical_error(std::string_view text, std::string_view info, std::string_view details);
  void ui_ask_password(std::string_view target, std::string_view error) const;
  void ui_message(std::string_view text) const;
  void ui_ask_retry(std::string_view text, std::string_view info, std::string_view details) const;
  void show_login_info(std::string_view addr, std::string_view user, std::string_view tier, std::string_view stage,
                       std::string_view tier2);
  void ui_set_description(std::string_view text);
  void ui_set_statistics(std::string_view text);
  void ui_set_detailed_statistics(std::string_view text);
  void init_list();
  void list_select(node_id root);
  void list_update(const edge_model::updater& up);
  void display_login();
  // 0 the global view's combo, 1 the close-up view's.
  ComboHelper combo(int view);
  void ui_enable_channel(int view, bool on);
  void ui_set_range(int view, const std::array<double, 4>& state);
  void ui_attach_slave(int view);
  // The state table's effects.
  void ui_enable_action(std::string_view object_name, bool on);
  void ui_canvas_cursor(int shape);
  void ui_progress(bool on, int value);
  void ui_update_canvas();
  void ui_indicate_can_edit(int flag);
  void ui_enable_view_highlight(int state);
  // The quality dialog's slider (0 shown, 1 total slices), set with its
  // signals blocked so the session does not hear its own change.
  void ui_set_slices(int which, int n);
  // The channel range editor's {min, max} (0 global, 1 close-up).
  std::array<double, 2> ui_range_limits(int view) const;
  // The application's wait cursor while textures upload.
  void ui_wait_cursor(bool on);
  // The canvas's own framebuffer (a QOpenGLWidget never draws into 0), and
  // its context made current and released around picking, which runs from
  // input handlers outside the paint handler.
  GLuint ui_canvas_framebuffer() const;
  void ui_canvas_make_current();
  void ui_canvas_done_current();

 private:
  bool gone() const noexcept { return _guard.isNull(); }

  Window* _window = nullptr;
  QPointer<Window> _guard;
};

}  // namespace tulk::fix
