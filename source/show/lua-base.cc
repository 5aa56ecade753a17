/*
 * Gives a Lua state its memory function and libraries, and turns stack values and statuses into
 * C++ text and exceptions. open_libs loads the stock libraries first, then replaces the routes by
 * which scripts load Lua source with versions that force text mode. The budget allocator works
 * through the plain one and keeps its running total in the caller's LuaBudget, which must
 * therefore outlive the state.
 */
#include "show/lua-base.hh"

#include <lua.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tulk::show {
namespace {

// load and loadfile with the mode argument at `ModeArg` made "t", so a
// precompiled chunk (which can break the interpreter) is refused.
template <int ModeArg>
int text_only(lua_State* L) {
  // Pads only a short call, so a later argument such as load's environment survives: load(f)
  // becomes f, nil, nil, and the last nil then gives way to "t".
  if (lua_gettop(L) < ModeArg) lua_settop(L, ModeArg);
  lua_pushliteral(L, "t");
  lua_replace(L, ModeArg);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

int text_dofile(lua_State* L) {
  const char* file = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, file, "t") != LUA_OK) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  // Index 1 still holds the file name, so the results are one fewer than the stack entries.
  return lua_gettop(L) - 1;
}

// require's searcher of Lua files, reading text only; upvalue: package.
int text_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "searchpath");
  lua_pushvalue(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (!lua_isstring(L, -1)) return luaL_error(L, "'package.path' must be a string");
  lua_call(L, 2, 2);
  // On failure searchpath gives nil and a message; require collects the message and tries its next
  // searcher.
  if (lua_isnil(L, -2)) return 1;  // the places tried
  lua_pop(L, 1);
  const char* file = lua_tostring(L, -1);
  if (luaL_loadfilex(L, file, "t") != LUA_OK)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
  lua_pushvalue(L, -2);
  return 2;
}

void wrap_global(lua_State* L, const char* name, lua_CFunction f) {
  lua_getglobal(L, name);
  lua_pushcclosure(L, f, 1);
  lua_setglobal(L, name);
}

}  // namespace

std::size_t LuaBudget::default_limit() {
  if (const char* mib = std::getenv("TULK_LUA_MEMORY")) {
    const unsigned long long v = std::strtoull(mib, nullptr, 10);
    // The bound keeps the shift by 20 within 64 bits. Text that is no number parses as 0 and falls
    // through to the physical memory.
    if (v > 0 && v < (std::size_t{1} << 44)) return static_cast<std::size_t>(v) << 20;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  const std::size_t quarter =
      pages > 0 && page > 0 ? static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page) : 0;
  return std::max(quarter, std::size_t{256} << 20);
}

void* lua_base::lua_budget_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  LuaBudget& b = *static_cast<LuaBudget*>(ud);
  // Without a block, old_size tells the kind of object, not a size.
  const std::size_t old = ptr ? old_size : 0;
  // Only growth is checked. With limit 100 and used 90, growing a block from 20 to 35 needs 15
  // where 10 are left, so it fails and the old block stays valid. The min keeps the subtraction
  // from wrapping when used is above the limit.
  if (new_size > old && new_size - old > b.limit - std::min(b.used, b.limit)) return nullptr;
  void* p = lua_alloc_f(nullptr, ptr, old_size, new_size);
  // A null result is a success when freeing, so that case is counted too; after a failed realloc
  // the total must stay as it was.
  if (p || new_size == 0) b.used = b.used - old + new_size;
  return p;
}

void lua_base::open_libs(lua_State* L) {
  luaL_openlibs(L);
  // Text chunks only: a precompiled one is not checked by the interpreter
  // and a damaged or foreign one can crash it.
  wrap_global(L, "load", text_only<3>);
  wrap_global(L, "loadfile", text_only<2>);
  lua_pushcfunction(L, text_dofile);
  lua_setglobal(L, "dofile");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, text_searcher, 1);
  // Slot 2 is the stock searcher for Lua files; the other slots keep theirs.
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
}

void* lua_base::lua_alloc_f(void*, void* ptr, std::size_t, std::size_t new_size) {
  if (new_size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, new_size);
}

int lua_base::lua_panic(lua_State*) {
  std::fputs("lua err\n", stderr);
  return 0;
}

std::string lua_base::get_stack(lua_State* L, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (n >= 2) out += std::to_string(i - 1) + ": ";
    switch (lua_type(L, i)) {
      case LUA_TNUMBER:
      case LUA_TSTRING: {
        // lua_tolstring would turn a number on the stack into a string.
        lua_pushvalue(L, i);
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        out.append(s, len);
        lua_pop(L, 1);
        break;
      }
      case LUA_TBOOLEAN:
        out += lua_toboolean(L, i) ? "true" : "false";
        break;
      default:
        out += luaL_typename(L, i);
    }
    out += '\n';
  }
  return out;
}

void lua_base::report_lua_error(int status) {
  switch (status) {
    case LUA_OK:
      return;
    case LUA_ERRRUN:
      throw std::runtime_error("LUA_ERRRUN");
    case LUA_ERRSYNTAX:
      throw std::runtime_error("LUA_ERRSYNTAX");
    case LUA_ERRMEM:
      throw std::runtime_error("LUA_ERRMEM");
    case LUA_ERRERR:
      throw std::runtime_error("LUA_ERRERR");
    default:
      throw std::runtime_error("lua_error " + std::to_string(status));
  }
}

}  // namespace tulk::show
