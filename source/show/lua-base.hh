// lua_base: the Lua support functions of the viewer's scripts: the
// memory function and panic function of a state, the memory budget and
// the libraries a state gets, the text of stack values, and the exception
// for a failed status.
//
//   LuaBudget budget;  // LuaBudget::default_limit()
//   lua_State* L = lua_newstate(lua_base::lua_budget_alloc, &budget);
//   lua_base::open_libs(L);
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

// What one state may hold: an allocation past the limit fails, and Lua
// raises "not enough memory", so a script cannot take the machine's memory.
struct LuaBudget {
  std::size_t used = 0;
  std::size_t limit = default_limit();
  // TULK_LUA_MEMORY (MiB) when set to a positive number, else a quarter of
  // the physical memory, at least 256 MiB.
  static std::size_t default_limit();
};

class lua_base {
 public:
  static void* lua_alloc_f(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);
  // lua_alloc_f within the LuaBudget `ud` points at.
  static void* lua_budget_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);
  // The standard libraries, with load, loadfile, dofile and require's Lua
  // searcher reading text only: a precompiled chunk can crash the
  // interpreter.
  static void open_libs(lua_State* L);
  // Writes "lua err" to standard error; Lua then ends the process.
  static int lua_panic(lua_State* L);
  static std::string get_stack(lua_State* L, int n);
  // Returns for 0; throws "LUA_ERRRUN", "LUA_ERRSYNTAX", "LUA_ERRMEM",
  // "LUA_ERRERR" for 2 to 5, else "lua_error <status>".
  static void report_lua_error(int status);
};

}  // namespace tulk::show
