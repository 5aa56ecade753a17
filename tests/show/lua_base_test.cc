// The Lua support functions in-process: the text of returned values, the
// exception of each failure status, and how a script run without the
// viewer's functions ends.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "show/lua-base.hh"
#include "show/script-helper.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk::show::lua_base;

struct StateCloser {
  void operator()(lua_State* L) const noexcept { lua_close(L); }
};

// The text get_stack gives for what `chunk` returns.
std::string returned_text(const char* chunk) {
  std::unique_ptr<lua_State, StateCloser> state(lua_newstate(lua_base::lua_alloc_f, nullptr));
  lua_State* L = state.get();
  luaL_openlibs(L);
  EXPECT_EQ(luaL_dostring(L, chunk), LUA_OK) << lua_tostring(L, -1);
  return lua_base::get_stack(L, lua_gettop(L));
}

TEST(LuaBase, StackTextOfEachKindOfValue) {
  const struct {
    const char* chunk;
    const char* text;
  } cases[] = {
      {"return 'done'", "done\n"},
      {"return 1, 2", "0: 1\n1: 2\n"},
      {"return 2.5", "2.5\n"},
      {"return 1/3", "0.33333333333333\n"},
      {"return nil", "nil\n"},
      {"return {}", "table\n"},
      {"return print", "function\n"},
      {"return coroutine.create(print)", "thread\n"},
      {"return true, false", "0: true\n1: false\n"},
      {"return 'a', nil, 3", "0: a\n1: nil\n2: 3\n"},
      {"return", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(returned_text(c.chunk), c.text) << c.chunk;
}

TEST(LuaBase, StackTextLeavesNumbersAsNumbers) {
  std::unique_ptr<lua_State, StateCloser> state(lua_newstate(lua_base::lua_alloc_f, nullptr));
  lua_State* L = state.get();
  lua_pushinteger(L, 7);
  EXPECT_EQ(lua_base::get_stack(L, 1), "7\n");
  EXPECT_EQ(lua_type(L, 1), LUA_TNUMBER);
}

TEST(LuaBase, EachFailureStatusHasItsText) {
  EXPECT_NO_THROW(lua_base::report_lua_error(LUA_OK));
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {LUA_ERRRUN, "LUA_ERRRUN"},   {LUA_ERRSYNTAX, "LUA_ERRSYNTAX"}, {LUA_ERRMEM, "LUA_ERRMEM"},
      {LUA_ERRERR, "LUA_ERRERR"},   {LUA_ERRFILE, "lua_error 6"},     {1, "lua_error 1"},
      {-3, "lua_error -3"},
  };
  for (const auto& c : cases) {
    try {
      lua_base::report_lua_error(c.status);
      ADD_FAILURE() << "no throw for " << c.status;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(LuaBase, AllocatorFreesOnZeroAndKeepsContentsOnGrowth) {
  void* p = lua_base::lua_alloc_f(nullptr, nullptr, 0, 4);
  ASSERT_NE(p, nullptr);
  static_cast<char*>(p)[0] = 'x';
  p = lua_base::lua_alloc_f(nullptr, p, 4, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char*>(p)[0], 'x');
  EXPECT_EQ(lua_base::lua_alloc_f(nullptr, p, 4096, 0), nullptr);
}

// The text a run gives, or "throws: <message>".
std::string run_text(const tulk_test::TempDir& dir, const char* script) {
  const std::string path = (dir / "s.lua").string();
  if (script) tulk_test::write_file(dir / "s.lua", script);
  tulk::show::Session::script_helper helper;
  try {
    return helper.run(script ? path.c_str() : (dir / "missing.lua").c_str(), nullptr);
  } catch (const std::runtime_error& e) {
    return std::string("throws: ") + e.what();
  }
}

TEST(ScriptRun, EachEndingHasItsText) {
  const tulk_test::TempDir dir("tulk-show-script-run");
  const std::string file = (dir / "s.lua").string();
  const struct {
    const char* script;
    std::string text;
  } cases[] = {
      {"", ""},
      {"return 'done'", "done\n"},
      {"return 1, 2", "0: 1\n1: 2\n"},
      {"return nil", "nil\n"},
      {"local a = 1\nlocal b = 2\nerror('x')\n", "throws: " + file + ":3: x\n"},
      {"error({})", "throws: table\n"},
      {"this is not lua", "throws: " + file + ":1: syntax error near 'is'\n"},
      {"\x1bLua", "throws: attempt to load a binary chunk (mode is 't')\n"},
      {nullptr, "throws: lua_error 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_text(dir, c.script), c.text) << (c.script ? c.script : "missing file");
}

}  // namespace
