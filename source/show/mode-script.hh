// mode_helper_script: the "script" display mode, in which a user's Lua
// file returns a table {node = f, link = f, diff = bool} whose functions
// give each node marker and link segment a size class and a colour.
//
//   mode_helper_script m("mode.lua");
//   m.ensure_loaded();                    // throws with the reason
//   std::uint64_t w = m.handle_node(n);   // colour word (draw-buffers.hh)
//
// The Lua state (the standard libraries of lua_base::open_libs, within a
// LuaBudget) lives as long as the object, so a script's globals persist
// between preparations. Lua code stops with "window closed" once the flag
// given at construction is set, so a script that never returns cannot
// keep the preparation, and the program, from ending. Ownership: the
// session's _mod_s (shared pointer); a preparation keeps the one it
// started with. Threads: one preparation at a time (they hold the path
// extractor's lock). Errors: std::runtime_error with the message; a
// failed load keeps no state, so the next preparation tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "show/lua-base.hh"
#include "show/node-data.hh"

struct lua_State;
struct lua_Debug;

namespace tulk::show {

class mode_helper_script {
 public:
  explicit mode_helper_script(std::string file, const std::atomic<bool>* stop = nullptr);
  ~mode_helper_script();
  mode_helper_script(const mode_helper_script&) = delete;
  mode_helper_script& operator=(const mode_helper_script&) = delete;

  void ensure_loaded();
  std::uint64_t handle_node(const NodeData& node) const;
  std::uint64_t handle_link(const LinkData& link, const NodeData& child) const;
  static void add_node_data(lua_State* L, const NodeData& node);
  // Calls the function below the table on top; the two results as a word.
  static std::uint64_t handle_res(lua_State* L);

  // The preparation's interface (display-modes.cc).
  bool take_node(const NodeData& n) const { return diff || n.state != DiffState::Del; }
  bool take_link(const LinkData& l) const { return diff || l.state != DiffState::Del; }
  std::uint64_t node_word(const NodeData& n) const { return handle_node(n); }
  std::uint64_t link_word(const LinkData& l, const NodeData& child) const { return handle_link(l, child); }

  const std::string& file() const noexcept { return _file; }
  bool loaded() const noexcept { return _lua != nullptr; }

  bool diff = false;

 private:
  struct close_state {
    void operator()(lua_State* L) const noexcept;
  };
  static void stop_hook(lua_State* L, lua_Debug*);

  std::string _file;
  const std::atomic<bool>* _stop;
  LuaBudget _budget;  // before _lua: closing the state gives back to it
  std::unique_ptr<lua_State, close_state> _lua;
};

}  // namespace tulk::show
