// The shape every function of the table `tulk` shares: a C++ body that
// reports its outcome as a value, run inside an entry point that raises
// the Lua error only after the body's objects are gone (Lua errors jump
// over C++ frames), and the wait for an answer from the GUI thread.
//
//   int script_helper::f_x(lua_State* L) { return lua_entry<x_body>(L); }
//   CallResult x_body(lua_State* L) {
//     if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
//     std::int32_t v = 0;
//     if (auto e = wait_on_gui<std::int32_t>(L, &v, [](MainWindow* w, Session& s, std::promise<std::int32_t> p) {...}); !e.empty())
//       return CallResult::error(e);
//     return CallResult::ok(0);
//   }
//
// Threads: the script's thread; the posted closures run on the GUI thread.
#pragma once

#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "show/main-window.hh"
#include "show/script-helper.hh"

namespace tulk::show {

struct CallResult {
  int nres = 0;
  int argpos = 0;  // an argument error at this position; 0: a plain error
  std::string message;
  bool failed = false;

  static CallResult ok(int n) { return {n, 0, {}, false}; }
  static CallResult error(std::string m) { return {0, 0, std::move(m), true}; }
  static CallResult arg_error(int pos, std::string m) { return {0, pos, std::move(m), true}; }
};

inline Session& session_of(lua_State* L) { return *static_cast<Session*>(lua_touserdata(L, lua_upvalueindex(1))); }

template <CallResult (*Body)(lua_State*)>
int lua_entry(lua_State* L) {
  char text[1024];
  int argpos = 0;
  {
    CallResult r;
    try {
      r = Body(L);
    } catch (const std::exception& e) {
      r = CallResult::error(e.what());
    }
    if (!r.failed) return r.nres;
    argpos = r.argpos;
    std::snprintf(text, sizeof text, "%s", r.message.c_str());
  }
  if (argpos > 0) return luaL_argerror(L, argpos, text);
  return luaL_error(L, "%s", text);
}

// Posts act(window, session, promise) to the GUI thread and waits for the
// answer into *out. Returns the error text, empty on success: "window
// closed" when the request was dropped or the window closed meanwhile,
// else the answering step's message.
template <class T, class Act>
std::string wait_on_gui(lua_State* L, T* out, Act act) {
  Session* session = &session_of(L);
  const std::shared_ptr<Session::script_helper> helper = session->_script;
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  session->context().main_context().post([session, promise, act]() mutable {
    MainWindow* window = session->window_ref();
    if (!window) return;  // the promise goes with the closure
    act(window, *session, std::move(*promise));
    g_object_unref(window);
  });
  try {
    using namespace std::chrono_literals;
    while (future.wait_for(50ms) != std::future_status::ready)
      if (helper->stop) return "window closed";
    if constexpr (std::is_void_v<T>)
      future.get();
    else
      *out = future.get();
  } catch (const std::future_error&) {
    return "window closed";
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Integers as Lua converts them (integral floats and numeric strings too).
inline bool arg_integer(lua_State* L, int i, lua_Integer* v) {
  int ok = 0;
  *v = lua_tointegerx(L, i, &ok);
  return ok != 0;
}

}  // namespace tulk::show
