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

// Lets a unique_ptr own the state, so it is closed on every way out of a test. A raw pointer taken
// from it must not be used after that.
struct StateCloser {
  void operator()(lua_State* L) const noexcept { lua_close(L); }
};

// The text get_stack gives for what `chunk` returns.
std::string returned_text(const char* chunk) {
  // Uses the allocator under test, so each chunk also exercises it with the interpreter's own
  // requests.
  std::unique_ptr<lua_State, StateCloser> state(lua_newstate(lua_base::lua_alloc_f, nullptr));
  lua_State* L = state.get();
  luaL_openlibs(L);
  EXPECT_EQ(luaL_dostring(L, chunk), LUA_OK) << lua_tostring(L, -1);
  // The stack was empty before the chunk ran and luaL_dostring keeps all results, so the top of
  // the stack is the number of values returned.
  return lua_base::get_stack(L, lua_gettop(L));
}

TEST(LuaBase, StackTextOfEachKindOfValue) {
  // A single value stands alone, several get an index counted from 0, and none gives an empty
  // text. Fractions are cut to 14 significant digits, as 1/3 shows, and values without a text of
  // their own give the name of their type.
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
  // lua_tolstring turns a number on the stack into a string in place. The text must be made
  // without that effect, so the type is checked again afterwards.
  lua_pushinteger(L, 7);
  EXPECT_EQ(lua_base::get_stack(L, 1), "7\n");
  EXPECT_EQ(lua_type(L, 1), LUA_TNUMBER);
}

TEST(LuaBase, EachFailureStatusHasItsText) {
  EXPECT_NO_THROW(lua_base::report_lua_error(LUA_OK));
  // Statuses without a name of their own fall back to "lua_error" and the number. LUA_ERRFILE is
  // one of them: it comes from the auxiliary library and has the value 6.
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

// This is the contract Lua sets for an allocator: size 0 frees the block and returns null, and a
// resize keeps the contents. The result replaces p because the block may have moved.
TEST(LuaBase, AllocatorFreesOnZeroAndKeepsContentsOnGrowth) {
  void* p = lua_base::lua_alloc_f(nullptr, nullptr, 0, 4);
  ASSERT_NE(p, nullptr);
  static_cast<char*>(p)[0] = 'x';
  p = lua_base::lua_alloc_f(nullptr, p, 4, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char*>(p)[0], 'x');
  EXPECT_EQ(lua_base::lua_alloc_f(nullptr, p, 4096, 0), nullptr);
}

// The limit is 1000 and reaching it exactly is allowed. With 600 in use, 500 more is refused and
// the count stays at 600. Growing the block to 1000 works, as only the extra 400 is added, but
// 1001 is refused. Shrinking to 100 and then freeing bring the count to 100 and 0.
TEST(LuaBase, BudgetRefusesGrowthPastItsLimitAndTakesFreedBlocksBack) {
  tulk::show::LuaBudget budget;
  budget.limit = 1000;
  void* a = lua_base::lua_budget_alloc(&budget, nullptr, LUA_TTABLE, 600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(budget.used, 600u);  // a new block's old size is its kind
  EXPECT_EQ(lua_base::lua_budget_alloc(&budget, nullptr, 0, 500), nullptr);
  EXPECT_EQ(budget.used, 600u);
  a = lua_base::lua_budget_alloc(&budget, a, 600, 1000);
  ASSERT_NE(a, nullptr);
  // The result is not stored in a: after a refused resize the old block is still valid and still
  // belongs to the caller.
  EXPECT_EQ(lua_base::lua_budget_alloc(&budget, a, 1000, 1001), nullptr);
  a = lua_base::lua_budget_alloc(&budget, a, 1000, 100);
  EXPECT_EQ(budget.used, 100u);
  EXPECT_EQ(lua_base::lua_budget_alloc(&budget, a, 100, 0), nullptr);
  EXPECT_EQ(budget.used, 0u);
  EXPECT_GE(tulk::show::LuaBudget::default_limit(), std::size_t{256} << 20);
}

// The text a run gives, or "throws: <message>".
std::string run_text(const tulk_test::TempDir& dir, const char* script, std::size_t memory = 0) {
  // Every run writes the same s.lua anew. A null script writes nothing and runs missing.lua, which
  // is never created.
  const std::string path = (dir / "s.lua").string();
  if (script) tulk_test::write_file(dir / "s.lua", script);
  // A new helper for each run, so neither globals nor memory in use carry over from one case to
  // the next.
  tulk::show::Session::script_helper helper;
  // A memory of 0 keeps the budget's own limit. The limit has to be set before the run, as the
  // script's allocations are counted against it.
  if (memory) helper.budget.limit = memory;
  try {
    return helper.run(script ? path.c_str() : (dir / "missing.lua").c_str(), nullptr);
  } catch (const std::runtime_error& e) {
    return std::string("throws: ") + e.what();
  }
}

TEST(ScriptRun, EachEndingHasItsText) {
  const tulk_test::TempDir dir("tulk-show-script-run");
  const std::string file = (dir / "s.lua").string();
  // Errors raised by Lua carry the file and line, so error on the third line reports ":3:". An
  // error value that is not a string gives the name of its type. Texts taken from the Lua stack
  // end in a newline; the missing file gives only its status, without one. The byte 0x1b is how a
  // precompiled chunk begins, which is enough for the refusal.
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

// Precompiled chunks are refused however they are loaded; text chunks,
// modules and the rest of the standard libraries stay.
TEST(ScriptRun, PrecompiledChunksAreRefused) {
  const tulk_test::TempDir dir("tulk-show-script-sandbox");
  const std::string d = dir.path().string();
  tulk_test::write_file(dir / "m.lua", "return 7\n");
  {
    // A precompiled chunk, as luac or string.dump writes it.
    std::unique_ptr<lua_State, StateCloser> state(luaL_newstate());
    // A plain state separate from the helper writes the file, so the preparation does not depend
    // on the code under test.
    lua_State* L = state.get();
    luaL_openlibs(L);
    const std::string write =
        "local f = io.open('" + d + "/b.luac', 'wb') f:write(string.dump(function() return 1 end)) f:close()";
    // Fatal, since without this file the cases that load it would fail on opening it and say
    // nothing about binary chunks.
    ASSERT_EQ(luaL_dostring(L, write.c_str()), LUA_OK);
  }
  const std::string binary = "attempt to load a binary chunk (mode is 't')";
  // load and loadfile return nil and the message, while dofile and require raise it, and require
  // adds the module and file. Asking for mode 'b' changes nothing. A reader function that returns
  // nil at once is an empty text chunk and still gives a function. require returns two values, the
  // module's result and the path it was found at.
  const struct {
    std::string script, text;
  } cases[] = {
      {"return os.execute ~= nil, io.popen ~= nil, package.loadlib ~= nil, debug ~= nil", "0: true\n1: true\n2: true\n3: true\n"},
      {"return #package.searchers", "4\n"},
      {"return load(string.dump(function() end))", "0: nil\n1: " + binary + "\n"},
      {"return load(string.dump(function() end), 'x', 'b')", "0: nil\n1: " + binary + "\n"},
      {"return loadfile('" + d + "/b.luac')", "0: nil\n1: " + binary + "\n"},
      {"return loadfile('" + d + "/b.luac', 'b')", "0: nil\n1: " + binary + "\n"},
      {"dofile('" + d + "/b.luac')", "throws: " + binary + "\n"},
      {"package.path = '" + d + "/?.luac' return require('b')",
       "throws: error loading module 'b' from file '" + d + "/b.luac':\n\t" + binary + "\n"},
      {"return load('return 1 + 1')(), load('return x', 'c', 't', {x = 5})()", "0: 2\n1: 5\n"},
      {"return load(function() return nil end)", "function\n"},
      {"return dofile('" + d + "/m.lua'), loadfile('" + d + "/m.lua')()", "0: 7\n1: 7\n"},
      {"package.path = '" + d + "/?.lua' return require('m')", "0: 7\n1: " + d + "/m.lua\n"},
      {"return os.getenv ~= nil, io.open ~= nil, os.exit ~= nil", "0: true\n1: true\n2: true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_text(dir, c.script.c_str()), c.text) << c.script;
}

TEST(ScriptRun, ScriptsThatNeverEndWellEndWithTheirError) {
  const tulk_test::TempDir dir("tulk-show-script-limits");
  const std::string file = (dir / "s.lua").string();
  // small is 64 MiB, which the looping scripts soon reach; standard is 0, which run_text takes as
  // leaving the default limit.
  constexpr std::size_t small = std::size_t{64} << 20, standard = 0;
  // The sum in 1 + f() keeps the call from being a tail call, so the stack really grows. The same
  // script runs out of memory under the small budget and meets Lua's stack limit under the
  // standard one. In the pcall case the table is garbage once the call has failed, so after a
  // collection a string of 1 << 20 = 1048576 bytes fits again.
  const struct {
    const char* script;
    std::size_t memory;
    std::string text;
  } cases[] = {
      // Memory: refused past the budget, and usable again once freed.
      {"local ok, e = pcall(function() local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1 << 16, i) end end)\n"
       "collectgarbage() return ok, e, #string.rep('y', 1 << 20)",
       small, "0: false\n1: not enough memory\n2: 1048576\n"},
      {"local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1 << 16, i) end", small, "throws: not enough memory\n"},
      {"local s = string.rep('x', 1 << 30)", small, "throws: not enough memory\n"},
      {"local function f() return 1 + f() end f()", small, "throws: not enough memory\n"},
      {"local function f() return 1 + f() end f()", standard, "throws: " + file + ":1: stack overflow\n"},
      {"local t = setmetatable({}, {__index = function(t, k) return t[k + 1] end}) return t[1]", standard,
       "throws: " + file + ":1: C stack overflow\n"},
      {"string.rep('x', 100):gsub('.', function() error('inner') end)", standard, "throws: " + file + ":1: inner\n"},
  };
  for (const auto& c : cases) {
    // Not const, because the text may be cut below. "stack overflow" has 14 characters, and the
    // newline is put back to match the table; the search also finds the phrase inside "C stack
    // overflow".
    std::string text = run_text(dir, c.script, c.memory);
    // Stack overflow texts go on with the depth reached.
    if (const auto at = text.find("stack overflow"); at != std::string::npos) text = text.substr(0, at + 14) + "\n";
    EXPECT_EQ(text, c.text) << c.script;
  }
}

}  // namespace
