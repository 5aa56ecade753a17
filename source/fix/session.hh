// tulk::fix::Session: the editor window's view of its session with the
// server (connecting, logging in, the repository, its graph model and the
// editing commands). No Qt: the only implementation, SessionImpl
// (session-impl.hh), reaches the window through an adapter.
//
// Ownership: the window takes shared ownership (enable_shared_from_this)
// and keeps it for its lifetime; pending network and pool steps hold their
// own references, so the session outlives the window until they end.
// Threads: every operation is called on the GUI thread.
// Errors: failures are shown through the window (message boxes, the status
// bar, the password prompt); the operations themselves do not throw for
// bad input from the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/model.hh"

namespace tulk::fix {

enum class SessionStage : std::int32_t {
  Initial = 0,     // nothing started, or the password prompt was cancelled
  Connecting = 1,  // the connect and login chain runs
  Ready = 2,       // the repository is entered; editing is possible
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Args {
    std::string user;
    std::string password;  // empty: the session asks for it
    std::string host;      // a host name or a literal IPv4 or IPv6 address
    std::uint16_t port = 0;
    std::string repo;
    std::string data;  // carried along for the window
  };

  std::optional<Args> _args;

  virtual void login() = 0;
  virtual void got_passwd(std::string&& password) = 0;
  virtual void retry_connect() = 0;
  virtual void change_total_slices(std::int32_t n) = 0;
  virtual void change_shown_slices(std::int32_t n) = 0;
  virtual void toggle_slice(bool on) = 0;
  virtual void toggle_data_only(bool on) = 0;
  virtual void xfunc_global_changed(double lo, double hi) = 0;
  virtual void xfunc_closeup_changed(double lo, double hi) = 0;
  virtual void activate_global_view() = 0;
  virtual void activate_closeup_view() = 0;
  virtual void highlight_loop() = 0;
  virtual void highlight_neuron(std::int32_t direction) = 0;
  virtual void highlight_raised() = 0;
  virtual void highlight_orphan() = 0;
  virtual void select_closeup_changed(std::uint32_t channel) = 0;
  virtual void highlight_reset() = 0;
  virtual void select_global_changed(std::uint32_t channel) = 0;
  virtual void change_scale(std::int32_t scale) = 0;
  virtual void goto_position(std::string_view text) = 0;
  virtual void goto_next_error() = 0;
  virtual void clear_end_state() = 0;
  virtual void resolve_error(std::string_view text) = 0;
  virtual void report_error(std::string_view text) = 0;
  virtual void raise_node() = 0;
  virtual void create_neuron(std::string&& name) = 0;
  virtual void rename_neuron(std::string&& name) = 0;
  virtual void remove_neuron() = 0;
  virtual void tracing_extend() = 0;
  virtual void tracing_branch() = 0;
  virtual void tracing_attach(std::int32_t how) = 0;
  virtual void tracing_end() = 0;
  virtual void tracing_end_as(std::string&& state) = 0;
  virtual void tracing_delete() = 0;
  virtual void tracing_examine() = 0;
  virtual void view_refresh() = 0;
  virtual void update_details() = 0;
  virtual void select_node(node_id n) = 0;
  virtual void select_noise(std::string_view text) = 0;
  virtual void save_img(std::string&& file) = 0;
  virtual void goto_target() = 0;
  virtual void tracing_connect() = 0;
  virtual void init_opengl(std::int32_t a, std::int32_t b, std::int32_t c) = 0;
  virtual void deinit_opengl() = 0;
  virtual void canvas_resize(std::int32_t width, std::int32_t height) = 0;
  virtual void canvas_scale_factor_changed(std::int32_t factor) = 0;
  virtual void canvas_render() = 0;
  virtual void canvas_pressed(std::int32_t button, double x, double y, bool a, bool b, bool c, bool d) = 0;
  virtual void canvas_released(std::int32_t button, double x, double y) = 0;
  virtual void canvas_motion(double x, double y) = 0;
  virtual void canvas_scroll(double delta) = 0;
  virtual void set_autosel_len(double len) = 0;
  virtual ~Session() = default;
};

}  // namespace tulk::fix
