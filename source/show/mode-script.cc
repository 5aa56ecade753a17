/*
 * Runs the user's Lua file and turns what its functions return into colour words. ensure_loaded
 * must succeed first: it leaves the script's table as the only value on the Lua stack, at index 1.
 * Each handle call then pushes a function and a new table of fields, and handle_res runs the
 * function, checks both results and cuts the stack back to that one table. Errors in the script's
 * functions come back from lua_pcall and are thrown on as C++ exceptions.
 */
#include "show/mode-script.hh"

#include <gdk/gdk.h>
#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

#include "corelib/print.hh"
#include "show/draw-buffers.hh"
#include "show/lua-base.hh"

namespace tulk::show {
namespace {

[[noreturn]] void fail(const std::string& m) { throw std::runtime_error(m); }

const char* state_name(DiffState s) {
  switch (s) {
    case DiffState::Del: return "del";
    case DiffState::Add: return "add";
    case DiffState::Eq: return "eq";
    case DiffState::Chg: return "chg";
  }
  return "";
}

// The first annotation that is "error" or starts with "error=" decides; without one the result is
// 0. "error", "error=" and "error=deferred" give 2, any other value, such as "error=split", gives
// 1.
int node_error(const NodeData& n) {
  for (const std::string& a : n.annots) {
    if (a == "error") return 2;
    if (a.starts_with("error=")) {
      const std::string_view v = std::string_view(a).substr(6);
      return v.empty() || v == "deferred" ? 2 : 1;
    }
  }
  return 0;
}

}  // namespace

void mode_helper_script::close_state::operator()(lua_State* L) const noexcept { lua_close(L); }

mode_helper_script::mode_helper_script(std::string file, const std::atomic<bool>* stop)
    : _file(std::move(file)), _stop(stop) {}

void mode_helper_script::stop_hook(lua_State* L, lua_Debug*) {
  // Lua copies the main thread's extra space into new coroutines, so the object is found from
  // those as well.
  const auto* self = *static_cast<const mode_helper_script* const*>(lua_getextraspace(L));
  // luaL_error does not return: it unwinds to the nearest protected call.
  if (self->_stop && self->_stop->load()) luaL_error(L, "window closed");
}
mode_helper_script::~mode_helper_script() = default;

void mode_helper_script::ensure_loaded() {
  if (_lua) return;
  _budget.used = 0;
  // Held locally until every check has passed, so each throw below closes the state.
  std::unique_ptr<lua_State, close_state> state(lua_newstate(&lua_base::lua_budget_alloc, &_budget));
  if (!state) fail("failed to create lua state");
  lua_State* L = state.get();
  *static_cast<mode_helper_script**>(lua_getextraspace(L)) = this;
  lua_atpanic(L, &lua_base::lua_panic);
  print("lua ", static_cast<long>(lua_version(L)), " ...");
  lua_base::open_libs(L);
  // The hook runs after every 1000 VM instructions; without a stop flag none is set.
  if (_stop) lua_sethook(L, &mode_helper_script::stop_hook, LUA_MASKCOUNT, 1000);
  // "t" admits source text only and refuses precompiled chunks.
  const int st = luaL_loadfilex(L, _file.c_str(), "t");
  if (st == LUA_ERRSYNTAX) {
    print("syntax err ", lua_gettop(L));
    if (lua_gettop(L) >= 1 && lua_isstring(L, 1)) fail(lua_tostring(L, 1));
  }
  if (st != LUA_OK) lua_base::report_lua_error(st);
  // All returned values are kept so that they can be counted: a script without a return leaves 0,
  // "return a, b" leaves 2.
  const int cst = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (cst != LUA_OK) {
    if (lua_gettop(L) > 0) fail(lua_base::get_stack(L, lua_gettop(L)));
    lua_base::report_lua_error(cst);
  }
  if (lua_gettop(L) != 1) fail("wrong number of returned values");
  if (!lua_istable(L, 1)) fail("returned value is not a table");
  lua_getfield(L, 1, "node");
  if (!lua_isfunction(L, -1)) fail("ret.node is not a function");
  lua_pop(L, 1);
  lua_getfield(L, 1, "link");
  if (!lua_isfunction(L, -1)) fail("ret.link is not a function");
  lua_pop(L, 1);
  lua_getfield(L, 1, "diff");
  bool d = false;
  if (!lua_isnil(L, -1)) {
    if (!lua_isboolean(L, -1)) fail("ret.diff is not a boolean");
    d = lua_toboolean(L, -1);
  }
  // Drops the diff value; the handle calls rely on the table at index 1.
  lua_settop(L, 1);
  // Set last, so a failed load changes neither diff nor _lua.
  diff = d;
  _lua = std::move(state);
}

// Expects the table to fill on top of the stack. Each lua_setfield pops its value, which brings
// the table back to the top for the next one.
void mode_helper_script::add_node_data(lua_State* L, const NodeData& n) {
  lua_pushstring(L, state_name(n.state));
  lua_setfield(L, -2, "node_state");
  lua_pushinteger(L, static_cast<lua_Integer>(n.link_count()));
  lua_setfield(L, -2, "node_degree");
  lua_pushboolean(L, (n.attr.misc & (1u << 16)) != 0);
  lua_setfield(L, -2, "node_pr");
  lua_pushboolean(L, n.is_root);
  lua_setfield(L, -2, "node_is_root");
  lua_pushinteger(L, n.type);
  lua_setfield(L, -2, "node_type");
  lua_pushnumber(L, n.radius);
  lua_setfield(L, -2, "node_radius");
  lua_pushinteger(L, n.id);
  lua_setfield(L, -2, "node_id");
  lua_pushinteger(L, n.root_id);
  lua_setfield(L, -2, "node_root_id");
  lua_pushinteger(L, node_error(n));
  lua_setfield(L, -2, "node_error");
}

std::uint64_t mode_helper_script::handle_res(lua_State* L) {
  // Lua pads or cuts the results to two, so a function that returns only a size fails the colour
  // check with nil.
  if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
    // An error value may be of any type; without a text its type name is used. The text is copied
    // before lua_settop drops the value that owns it.
    const std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : luaL_typename(L, -1);
    lua_settop(L, 1);
    fail(text);
  }
  int ok = 0;
  // A float with an integral value passes too: 3.0 is taken, 3.5 refused.
  const lua_Integer size = lua_tointegerx(L, -2, &ok);
  if (!ok) {
    lua_settop(L, 1);
    fail("returned size is not an integer");
  }
  if (!lua_isstring(L, -1)) {
    lua_settop(L, 1);
    fail("returned color is not a string");
  }
  GdkRGBA c{};
  // Parsed while the string is still on the stack, which keeps Lua from collecting it.
  const bool parsed = gdk_rgba_parse(&c, lua_tostring(L, -1));
  lua_settop(L, 1);
  if (!parsed) fail("failed to parse returned color");
  // Fractions are cut off, so 0.5 becomes 127.
  auto channel = [](double v) { return static_cast<std::uint64_t>(std::clamp(static_cast<int>(v * 255), 0, 255)); };
  // Sizes outside the range are clamped, not refused: -3 becomes 0 and 70000 becomes 65535.
  return color_word(channel(c.red), channel(c.green), channel(c.blue),
                    static_cast<std::uint64_t>(std::clamp<lua_Integer>(size, 0, 65535)));
}

std::uint64_t mode_helper_script::handle_node(const NodeData& node) const {
  if (!_lua) fail("mode script not loaded");
  lua_State* L = _lua.get();
  lua_getfield(L, 1, "node");
  lua_createtable(L, 0, 9);
  add_node_data(L, node);
  return handle_res(L);
}

std::uint64_t mode_helper_script::handle_link(const LinkData& link, const NodeData& child) const {
  if (!_lua) fail("mode script not loaded");
  lua_State* L = _lua.get();
  lua_getfield(L, 1, "link");
  // Room for the nine node fields and the two link fields; the node fields describe the child.
  lua_createtable(L, 0, 11);
  add_node_data(L, child);
  lua_pushstring(L, state_name(link.state));
  lua_setfield(L, -2, "link_state");
  lua_pushboolean(L, link.in_loop);
  lua_setfield(L, -2, "link_in_loop");
  return handle_res(L);
}

}  // namespace tulk::show
