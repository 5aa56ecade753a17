// lua_base: the Lua support functions of the viewer's scripts: the
// memory function and panic function of a state, the text of stack
// values, and the exception for a failed status.
//
// Text of get_stack(L, n): one line per value 1..n, each ending in a line
// feed; with two or more values each line starts "<index from 0>: ".
// Numbers and strings by Lua's string conversion, booleans as "true" or
// "false", other values by their type name ("nil", "table", ...).
//
// Threads: whichever thread owns the state. Errors: report_lua_error
// throws std::runtime_error for every status but 0.
#pragma once

#include <cstddef>
#include <string>

struct lua_State;

namespace tulk::show {

class lua_base {
 public:
  static void* lua_alloc_f(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);
  // Writes "lua err" to standard error; Lua then ends the process.
  static int lua_panic(lua_State* L);
  static std::string get_stack(lua_State* L, int n);
  // Returns for 0; throws "LUA_ERRRUN", "LUA_ERRSYNTAX", "LUA_ERRMEM",
  // "LUA_ERRERR" for 2 to 5, else "lua_error <status>".
  static void report_lua_error(int status);
};

}  // namespace tulk::show
