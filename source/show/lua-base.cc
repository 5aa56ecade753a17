#include "show/lua-base.hh"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tulk::show {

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
