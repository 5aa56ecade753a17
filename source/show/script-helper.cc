// Session::script_helper::run: one script in a Lua state of its own.
#include "show/script-helper.hh"

#include <lua.hpp>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corelib/print.hh"
#include "show/lua-base.hh"

namespace tulk::show {
namespace {

// Closing the state may still free memory through the budget allocator, so the helper holding the
// budget must outlive the state.
struct StateCloser {
  void operator()(lua_State* L) const noexcept { lua_close(L); }
};

// Stops Lua code once the window has closed.
void stop_hook(lua_State* L, lua_Debug*) {
  // A hook receives nothing but the Lua state, so run stores the helper pointer in the extra space
  // before installing this hook. Lua copies that space into new coroutines, so the lookup works
  // there too.
  const auto* helper = *static_cast<Session::script_helper* const*>(lua_getextraspace(L));
  if (helper->stop) luaL_error(L, "window closed");
}

constexpr luaL_Reg kFunctions[] = {
    {"commit_infos", Session::script_helper::f_commit_infos},
    {"stats", Session::script_helper::f_stats},
    {"seek", Session::script_helper::f_seek},
    {"screenshot", Session::script_helper::f_screenshot},
    {"screenshot_raw", Session::script_helper::f_screenshot_raw},
    {"mode", Session::script_helper::f_mode},
    {"hide", Session::script_helper::f_hide},
    {"auto_close", Session::script_helper::f_auto_close},
    {"resize", Session::script_helper::f_resize},
    {"sphere", Session::script_helper::f_sphere},
    {"camera", Session::script_helper::f_camera},
    {"load_image", Session::script_helper::f_load_image},
    {"contrast", Session::script_helper::f_contrast},
    {"dark", Session::script_helper::f_dark},
    {"mesh", Session::script_helper::f_mesh},
    {nullptr, nullptr},
};

}  // namespace

// Returns the text of whatever the script left on the stack, or an empty string if it returned
// nothing.
std::string Session::script_helper::run(const char* path, Session* session) {
  budget.used = 0;
  std::unique_ptr<lua_State, StateCloser> state(lua_newstate(lua_base::lua_budget_alloc, &budget));
  if (!state) throw std::runtime_error("failed to create lua state");
  lua_State* L = state.get();
  *static_cast<script_helper**>(lua_getextraspace(L)) = this;
  lua_atpanic(L, lua_base::lua_panic);
  const lua_Number version = lua_version(L);
  lua_base::open_libs(L);
  {
    std::ostringstream line;
    line << "lua " << version << " ...\n";
    std::cerr << line.str() << std::flush;
  }
  luaL_checkversion(L);
  // The hook fires after every 1000 VM instructions, so a script looping without calls still
  // notices `stop`. It cannot interrupt a C function that is blocking.
  lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1000);
  // 15 is the number of entries in kFunctions without the closing null pair; it only presizes the
  // table.
  lua_createtable(L, 0, 15);
  // The session becomes upvalue 1 shared by all the functions. luaL_setfuncs pops it, which leaves
  // the table on top for lua_setglobal.
  lua_pushlightuserdata(L, session);
  luaL_setfuncs(L, kFunctions, 1);
  lua_setglobal(L, "tulk");

  // Mode "t" accepts source text only and refuses precompiled chunks.
  const int loaded = luaL_loadfilex(L, path, "t");
  if (loaded == LUA_ERRSYNTAX) {
    print("syntax err ", lua_gettop(L));
    if (lua_gettop(L) >= 1 && lua_isstring(L, 1)) throw std::runtime_error(lua_base::get_stack(L, lua_gettop(L)));
    lua_base::report_lua_error(loaded);
  }
  lua_base::report_lua_error(loaded);
  print("after load ", std::this_thread::get_id());

  // The stack held only the chunk, and the call consumes it, so afterwards n counts just the
  // results or the one error value. A script ending in `return 1, 2` gives n == 2.
  const int status = lua_pcall(L, 0, LUA_MULTRET, 0);
  const int n = lua_gettop(L);
  if (status != LUA_OK) {
    if (n >= 1) throw std::runtime_error(lua_base::get_stack(L, n));
    lua_base::report_lua_error(status);
  }
  return n >= 1 ? lua_base::get_stack(L, n) : std::string();
}

// Empty slots are skipped and answered ones are emptied, so a second call does no harm.
void Session::script_helper::fail_all(const std::string& message) {
  fail_slot(seek_done, message);
  fail_slot(mode_done, message);
  fail_slot(hide_done, message);
  fail_slot(image_done, message);
}

}  // namespace tulk::show
