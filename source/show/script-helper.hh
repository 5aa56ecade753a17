// Session::script_helper: what a running script shares with the GUI thread.
// A script runs on a thread of its own (not the pool, whose jobs it waits
// for) in a Lua state of its own, and reaches the viewer only through the
// table `tulk`. A call that needs the GUI thread posts a closure holding a
// promise and blocks on its future; a closure that cannot answer at once
// parks the promise in a slot below, and the GUI step finishing the work
// answers it. Screenshots park in the session's own screenshot request.
//
//   auto h = std::make_shared<Session::script_helper>();
//   std::string text = h->run(path, session);  // script thread; throws
//
// Ownership: shared by the session (_script) and the script's thread.
// Threads: the slots and auto_close only on the GUI thread; `stop` from
// any. Errors: run throws std::runtime_error with the script's error;
// a dropped request fails its call with "window closed".
#pragma once

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "show/lua-base.hh"
#include "show/session.hh"
#include "show/surface.hh"

struct lua_State;

namespace tulk::show {

struct Session::script_helper {
  std::optional<std::promise<void>> seek_done;
  std::optional<std::promise<std::int32_t>> mode_done;
  std::optional<std::promise<std::int32_t>> hide_done;
  bool auto_close = false;
  std::optional<std::promise<void>> image_done;
  // Set when the window closes: waits fail and Lua code is stopped.
  std::atomic<bool> stop{false};
  // What the script's state may allocate (the script's thread).
  LuaBudget budget;

  std::string run(const char* path, Session* session);

  // Fails every parked request with the message (GUI thread).
  void fail_all(const std::string& message);

  // The functions of the table `tulk`.
  static int f_commit_infos(lua_State* L);
  static int f_stats(lua_State* L);
  static int f_seek(lua_State* L);
  static int f_screenshot(lua_State* L);
  static int f_screenshot_raw(lua_State* L);
  static int f_mode(lua_State* L);
  static int f_hide(lua_State* L);
  static int f_auto_close(lua_State* L);
  static int f_resize(lua_State* L);
  static int f_sphere(lua_State* L);
  static int f_camera(lua_State* L);
  static int f_load_image(lua_State* L);
  static int f_contrast(lua_State* L);
  static int f_dark(lua_State* L);
  static int f_mesh(lua_State* L);
};

// Answers a parked slot: moves the promise out, empties the slot, then sets
// the value.
template <class T, class... V>
void answer_slot(std::optional<std::promise<T>>& slot, V&&... value) {
  if (!slot) return;
  std::promise<T> p = std::move(*slot);
  slot.reset();
  p.set_value(std::forward<V>(value)...);
}

// Fails a parked slot with the message, the same way.
template <class T>
void fail_slot(std::optional<std::promise<T>>& slot, const std::string& message) {
  if (!slot) return;
  std::promise<T> p = std::move(*slot);
  slot.reset();
  p.set_exception(std::make_exception_ptr(std::runtime_error(message)));
}

}  // namespace tulk::show
