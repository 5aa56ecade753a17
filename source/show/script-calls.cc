// The functions of the table `tulk` but the screenshots: argument checks
// on the script's thread, the work in closures on the GUI thread.
#include <gtk/gtk.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/print.hh"
#include "show/script-call.hh"

namespace tulk::show {
namespace {

// --- commit_infos, seek
void push_commit(lua_State* L, const playback_helper::CommitInfo& ci) {
  // The seven hash slots match the fields set below: id, who, when, nid0, type, pos and props_mod.
  // The finished table is left on top of the stack for the caller to store.
  lua_createtable(L, 0, 7);
  lua_pushinteger(L, static_cast<lua_Integer>(ci.info.id));
  lua_setfield(L, -2, "id");
  lua_pushlstring(L, ci.info.who.data(), ci.info.who.size());
  lua_setfield(L, -2, "who");
  lua_pushinteger(L, static_cast<lua_Integer>(ci.info.when));
  lua_setfield(L, -2, "when");
  lua_pushinteger(L, static_cast<lua_Integer>(ci.info.nid0));
  lua_setfield(L, -2, "nid0");
  const std::string_view type = to_string(ci.info.type);
  lua_pushlstring(L, type.data(), type.size());
  lua_setfield(L, -2, "type");
  // Scripts get one position for the commit rather than its box: the midpoint on each axis, so
  // bounds of 10 and 20 give 15.
  const DoubleBounds b = DoubleBounds::decode(ci.bounds);
  lua_createtable(L, 3, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    lua_pushnumber(L, (b.min[i] + b.max[i]) / 2);
    // lua_rawseti pops the number it stores, which leaves the pos table on top for the next round.
    // Lua arrays start at 1, hence i + 1.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "pos");
  lua_createtable(L, static_cast<int>(ci.props.size()), 0);
  lua_Integer k = 0;
  for (const auto& [node, key, val, chg] : ci.props) {
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, std::uint32_t{node});
    lua_setfield(L, -2, "node");
    lua_pushlstring(L, key.data(), key.size());
    lua_setfield(L, -2, "key");
    // A negative chg leaves "val" unset, so the script reads nil there. chg itself is set in
    // either case and tells the two apart.
    if (chg >= 0) {
      lua_pushlstring(L, val.data(), val.size());
      lua_setfield(L, -2, "val");
    }
    lua_pushinteger(L, chg);
    lua_setfield(L, -2, "chg");
    // Pops the finished entry into props_mod, keeping the order of ci.props.
    lua_rawseti(L, -2, ++k);
  }
  lua_setfield(L, -2, "props_mod");
}

// Answers entirely on the script's thread, without wait_on_gui, because the list it walks no
// longer changes. The local shared_ptr keeps the helper alive during the walk.
CallResult commit_infos_body(lua_State* L) {
  if (lua_gettop(L) != 0) return CallResult::error("wrong number of arguments");
  // Built before any script starts and never changed afterwards.
  const std::shared_ptr<playback_helper> p = session_of(L)._playback;
  if (!p) return CallResult::error("not in playback mode");
  // The size is only an allocation hint. An empty list gives an empty table, not nil.
  lua_createtable(L, static_cast<int>(p->_infos.size()), 0);
  lua_Integer k = 0;
  for (const auto& ci : p->_infos) {
    push_commit(L, ci);
    lua_rawseti(L, -2, ++k);
  }
  return CallResult::ok(1);
}

// Runs `act` on the GUI thread once no job owns the node table, checking a
// little at a time.
class WhenFree {
 public:
  // Both arguments are taken over. `act` may hold plain references to the session, because
  // _session keeps it alive for as long as the action can run.
  WhenFree(std::shared_ptr<Session> s, std::function<void()> act) : _session(std::move(s)), _act(std::move(act)) {}

  // Call on the GUI thread. The action runs before start returns when no job is running; otherwise
  // a timer tries again every 20 ms, so the main loop stays free for the job to finish.
  static void start(std::shared_ptr<Session> s, std::function<void()> act) {
    auto self = std::make_unique<WhenFree>(std::move(s), std::move(act));
    // On this path the unique_ptr still owns the object and frees it on return; no timer is ever
    // made.
    if (self->try_run()) return;
    // release() hands the object to the timer source. GLib calls `done` when the source is
    // removed, whether after a successful try or from outside, so the object is freed once.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 20, &WhenFree::tick, self.release(), &WhenFree::done);
  }

 private:
  // Returns true once the action has run, and the callers then stop trying, so it runs at most
  // once. The check and the action share one GUI-thread turn, so no other main-loop callback can
  // come between them.
  bool try_run() {
    if (_session->job_running()) return false;
    _act();
    return true;
  }
  static gboolean tick(gpointer self) {
    return static_cast<WhenFree*>(self)->try_run() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
  // The temporary unique_ptr deletes the object. If the action never ran, a promise held only by
  // it is broken here, which wait_on_gui reports as "window closed".
  static void done(gpointer self) { std::unique_ptr<WhenFree>(static_cast<WhenFree*>(self)); }

  // Declared before _act and therefore destroyed after it: the action's captures go while the
  // session still exists.
  std::shared_ptr<Session> _session;
  std::function<void()> _act;
};

CallResult seek_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  const std::shared_ptr<playback_helper> p = session_of(L)._playback;
  if (!p) return CallResult::error("not in playback mode");
  lua_Integer n = 0;
  if (!arg_integer(L, 1, &n)) return CallResult::arg_error(1, "is not an integer");
  // A negative number wraps to a huge unsigned one, so the single comparison below refuses it too:
  // -1 becomes 18446744073709551615. A frame equal to size() is accepted; with a size of 5, frames
  // 0 to 5 pass and 6 does not.
  const auto frame = static_cast<std::uint64_t>(n);
  if (frame > p->size()) return CallResult::arg_error(1, "out of range");
  print("started seek");
  if (auto e = wait_on_gui<void>(L, nullptr, [frame](MainWindow*, Session& s, std::promise<void> done) {
        // std::function needs a copyable callable and a promise can only be moved, so the closure
        // holds it through a shared_ptr.
        auto shared = std::make_shared<std::promise<void>>(std::move(done));
        WhenFree::start(s.shared_from_this(), [&s, frame, shared] {
          // The action may run long after the request was posted, so the window is looked up
          // afresh. When it is gone, returning drops the last owner of the promise and the
          // script's wait ends.
          MainWindow* w = s.window_ref();
          if (!w) return;
          // The promise is put in its slot before jump_frame starts, so an answer given during
          // that call already finds it. The script stays blocked until the slot is answered.
          s._script->seek_done = std::move(*shared);
          // A refused jump has nothing to wait for, so the slot is failed at once and the text
          // becomes the script's error.
          if (!s.jump_frame(w, frame)) fail_slot(s._script->seek_done, "frame change refused");
          g_object_unref(w);
        });
      });
      !e.empty())
    return CallResult::error(e);
  print("seek ended");
  return CallResult::ok(0);
}

// --- stats
struct Stats {
  std::uint32_t loops = 0, nodes = 0, nodes_raw = 0, terms = 0, terms_raw = 0, terms_good = 0;
};

// Matches the bare word or the word with a value: "state" and "state=end" count, "states" does
// not.
bool is_state_annotation(const std::string& a) { return a == "state" || a.starts_with("state="); }

// Reads the node table without a lock, so it must run on the GUI thread while no job owns the
// table; StatsWhenFree sees to both. Only the loop count is taken ready-made, the rest comes from
// one pass over the nodes.
Stats count_stats(const Session& s) {
  Stats st;
  st.loops = static_cast<std::uint32_t>(s._data.nloops);
  for (const auto& [id, n] : s._data.nodes) {
    // Nodes marked deleted are still in the table and enter none of the counts.
    if (n.state == DiffState::Del) continue;
    ++st.nodes;
    // Raw nodes are those without the misc_examined bit.
    if (!(n.attr.misc & misc_examined)) ++st.nodes_raw;
    std::uint64_t live = 0;
    // Adds 1 for each link not marked deleted. A node with two links, one of them deleted, has
    // live = 1 and so counts as a terminal below.
    n.for_each_link([&](const LinkData& l) { live += l.state != DiffState::Del; });
    // A terminal has fewer than two live links, isolated nodes included. A root counts as one
    // however many links it has.
    if (!(live < 2 || n.is_root)) continue;
    ++st.terms;
    bool has_state = false;
    for (const std::string& a : n.annots) {
      has_state = has_state || is_state_annotation(a);
      // Only the exact text "state=end" counts as good. A terminal whose sole annotation is some
      // other "state=" value adds to terms, but to neither terms_good nor terms_raw.
      st.terms_good += a == "state=end";
    }
    st.terms_raw += !has_state;
  }
  return st;
}

// Expects the table on top of the stack. Once the value is pushed the table sits at -2, and
// lua_setfield pops the value, so calls can follow one another.
void set_field(lua_State* L, const char* key, lua_Integer v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, key);
}

// Counts once no job owns the node table: a mode change the user started
// is waited for, a little at a time.
class StatsWhenFree {
 public:
  // Takes the promise by move and holds it directly; no std::function is involved here, so it
  // needs no shared_ptr.
  StatsWhenFree(std::shared_ptr<Session> s, std::promise<Stats> p) : _session(std::move(s)), _promise(std::move(p)) {}

  static void start(std::shared_ptr<Session> s, std::promise<Stats> p) {
    auto self = std::make_unique<StatsWhenFree>(std::move(s), std::move(p));
    if (self->try_answer()) return;
    // The source owns it from here; its destroy notification frees it.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 20, &StatsWhenFree::tick, self.release(), &StatsWhenFree::done);
  }

 private:
  bool try_answer() {
    if (_session->job_running()) return false;
    // A promise can be set only once, a second set_value throws. Returning true right after it
    // ends the polling and keeps that from happening.
    _promise.set_value(count_stats(*_session));
    return true;
  }
  static gboolean tick(gpointer self) {
    return static_cast<StatsWhenFree*>(self)->try_answer() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
  static void done(gpointer self) { std::unique_ptr<StatsWhenFree>(static_cast<StatsWhenFree*>(self)); }

  std::shared_ptr<Session> _session;
  // If the timer is removed before an answer, destroying this promise wakes the waiting script
  // with an error instead of leaving it to wait.
  std::promise<Stats> _promise;
};

CallResult stats_body(lua_State* L) {
  if (lua_gettop(L) != 0) return CallResult::error("wrong number of arguments");
  Stats st;
  // The counting happens on the GUI thread and the result crosses over by value. The Lua table is
  // built afterwards on the script's thread, the only one here that touches the Lua state.
  if (auto e = wait_on_gui<Stats>(L, &st, [](MainWindow*, Session& s, std::promise<Stats> p) {
        StatsWhenFree::start(s.shared_from_this(), std::move(p));
      });
      !e.empty())
    return CallResult::error(e);
  lua_createtable(L, 0, 6);
  set_field(L, "loops", st.loops);
  set_field(L, "nodes", st.nodes);
  set_field(L, "nodes_raw", st.nodes_raw);
  set_field(L, "terms", st.terms);
  set_field(L, "terms_raw", st.terms_raw);
  set_field(L, "terms_good", st.terms_good);
  return CallResult::ok(1);
}

// --- sphere
CallResult sphere_body(lua_State* L) {
  if (lua_gettop(L) != 0) return CallResult::error("wrong number of arguments");
  std::array<double, 4> sp{};
  if (auto e = wait_on_gui<std::array<double, 4>>(L, &sp, [](MainWindow*, Session& s, auto p) {
        // The first three values are the centre of the bounding box, the fourth is half of
        // _extent: an extent of 10 gives a radius of 5.
        p.set_value({s._bbox_center[0], s._bbox_center[1], s._bbox_center[2], s._extent / 2});
      });
      !e.empty())
    return CallResult::error(e);
  // The result mixes two forms: the centre at indices 1 to 3 and the radius under its name.
  lua_createtable(L, 3, 1);
  for (int i = 0; i < 3; ++i) {
    lua_pushnumber(L, sp[static_cast<std::size_t>(i)]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_pushnumber(L, sp[3]);
  lua_setfield(L, -2, "radius");
  return CallResult::ok(1);
}

// --- mode
// Whether the display-mode list offers `id` as an enabled row.
bool mode_offered(MainWindow* window, std::string_view id) {
  GtkTreeModel* model = GTK_TREE_MODEL(main_window_display_modes(window));
  GtkTreeIter it;
  // An empty model has no first row, so the loop is skipped and the mode counts as not offered.
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    gchar* row = nullptr;
    gboolean enabled = FALSE;
    // Column 1 holds the row's id and column 2 its enabled flag. The string is a copy owned by the
    // caller, hence the g_free; -1 ends the argument list.
    gtk_tree_model_get(model, &it, 1, &row, 2, &enabled, -1);
    // row is tested first because comparing with a null char pointer is undefined. The result is
    // kept in `match` so that the string can be freed before returning.
    const bool match = row && id == row && enabled;
    g_free(row);
    if (match) return true;
  }
  return false;
}

CallResult mode_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  // lua_isstring also accepts numbers, which lua_tostring then converts. The copy into a
  // std::string lets the GUI-thread closures use the name without touching the Lua stack.
  if (!lua_isstring(L, 1)) return CallResult::arg_error(1, "is not a string");
  std::string name = lua_tostring(L, 1);
  print("started chgmode");
  std::int32_t answer = 0;
  if (name.starts_with("script:")) {
    // A new mode script: once no job runs, its preparation answers.
    const std::string file = name.substr(7);
    if (auto e = wait_on_gui<std::int32_t>(L, &answer, [file](MainWindow*, Session& s, std::promise<std::int32_t> p) {
          auto shared = std::make_shared<std::promise<std::int32_t>>(std::move(p));
          WhenFree::start(s.shared_from_this(), [&s, file, shared] {
            MainWindow* w = s.window_ref();
            if (!w) return;
            // Stored before change_mode_s runs, for the same reason as seek_done in seek_body; a
            // refusal fails the slot at once.
            s._script->mode_done = std::move(*shared);
            if (!s.change_mode_s(w, file)) fail_slot(s._script->mode_done, "mode change refused");
            g_object_unref(w);
          });
        });
        !e.empty())
      return CallResult::error(e);
    print("chgmode ended");
    return CallResult::ok(0);
  }
  if (auto e = wait_on_gui<std::int32_t>(L, &answer,
                                         [name](MainWindow* w, Session& s, std::promise<std::int32_t> p) {
                                           // Nothing would change, so the answer is given directly
                                           // instead of waiting for a mode change that does not
                                           // come.
                                           if (name == s._mode) return p.set_value(1);
                                           // Mode scripts come with the scripted mode.
                                           if (!mode_offered(w, name)) return p.set_value(0);
                                           // Must precede the next call: the combo box emits its
                                           // change signal from inside
                                           // gtk_combo_box_set_active_id, and a handler run there
                                           // has to find the promise in place.
                                           s._script->mode_done = std::move(p);
                                           gtk_combo_box_set_active_id(main_window_select_mode(w), name.c_str());
                                         });
      !e.empty())
    return CallResult::error(e);
  if (answer == 0) return CallResult::arg_error(1, "invalid mode");
  print("chgmode ended");
  return CallResult::ok(0);
}

// --- hide
CallResult hide_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  // Real booleans only. Lua treats 0 as true, so a converted number could do the reverse of what
  // the script meant.
  if (!lua_isboolean(L, 1)) return CallResult::arg_error(1, "is not a boolean");
  const bool flag = lua_toboolean(L, 1);
  std::int32_t answer = 0;
  if (auto e = wait_on_gui<std::int32_t>(L, &answer,
                                         [flag](MainWindow* w, Session& s, std::promise<std::int32_t> p) {
                                           // Answered at once, since no state change would follow
                                           // to answer it later.
                                           if (flag == s._hide_graph) return p.set_value(1);
                                           s._script->hide_done = std::move(p);
                                           // The new variant is a floating reference that this
                                           // call consumes, so it is not unreferenced here.
                                           g_action_group_change_action_state(G_ACTION_GROUP(w), "hide-graph",
                                                                              g_variant_new_boolean(flag));
                                         });
      !e.empty())
    return CallResult::error(e);
  return CallResult::ok(0);
}

// --- auto_close
CallResult auto_close_body(lua_State* L) {
  if (lua_gettop(L) != 0) return CallResult::error("wrong number of arguments");
  print("started close");
  bool done = false;
  if (auto e = wait_on_gui<bool>(L, &done,
                                 [](MainWindow*, Session& s, std::promise<bool> p) {
                                   // This sets a flag and closes nothing itself. Waiting for the
                                   // answer makes sure the flag is set before the script goes on.
                                   s._script->auto_close = true;
                                   p.set_value(true);
                                 });
      !e.empty())
    return CallResult::error(e);
  print("close ended");
  return CallResult::ok(0);
}

// --- resize
CallResult resize_body(lua_State* L) {
  const int n = lua_gettop(L);
  if (n != 2 && n != 3) return CallResult::error("wrong number of arguments");
  // Without a third argument the scale stays 0, a permitted value that is passed on as 0.
  std::array<lua_Integer, 3> v{0, 0, 0};
  for (int i = 1; i <= n; ++i)
    if (!arg_integer(L, i, &v[static_cast<std::size_t>(i - 1)])) return CallResult::arg_error(i, "is not an integer");
  const lua_Integer s = v[2];
  if (s < 0 || s > 8) return CallResult::arg_error(3, "out of range");
  // The size times the scale must stay within the texture limit: a limit of 16384 with scale 4
  // allows 4096 per side. Scale 0 divides by 1. The division rounds down, so the product cannot
  // exceed the limit.
  const lua_Integer limit = session_of(L)._max_texture_size.load() / (s > 0 ? s : 1);
  for (int i = 0; i < 2; ++i)
    if (v[static_cast<std::size_t>(i)] < 1 || v[static_cast<std::size_t>(i)] > limit)
      return CallResult::arg_error(i + 1, "out of range");
  // Narrowing comes after the range checks; earlier, 4294967297 would have turned into 1 and
  // passed.
  const std::array<std::int32_t, 3> req{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                                        static_cast<std::int32_t>(s)};
  std::array<std::int32_t, 2> answer{};
  if (auto e = wait_on_gui<std::array<std::int32_t, 2>>(L, &answer,
                                                        [req](MainWindow*, Session& ss, auto p) {
                                                          p.set_value(ss.set_shot_size(req[0], req[1], req[2]));
                                                        });
      !e.empty())
    return CallResult::error(e);
  // set_shot_size answers with a width and height, and any difference from the request is an error
  // that names the size received.
  if (answer[0] != req[0] || answer[1] != req[1]) {
    // The longest text is 14 characters plus two numbers of up to 11 and a space, 37 in all, so it
    // fits.
    char text[64];
    std::snprintf(text, sizeof text, "resize failed %d %d", answer[0], answer[1]);
    return CallResult::error(text);
  }
  return CallResult::ok(0);
}

// --- camera
struct CameraChange {
  // An empty field means the script did not give it, and the session's value then stays as it is.
  std::optional<vec3<double>> center, up, eye;
  std::optional<std::array<std::int32_t, 2>> offset;
};

// Reads field `name` of the table at 1 as `count` numbers; an empty
// result is "absent", errors come back as text.
std::string read_numbers(lua_State* L, const char* name, int count, std::array<double, 3>& out, bool& present) {
  present = false;
  // Raw: a metamethod's error would jump over this function's frames.
  lua_pushstring(L, name);
  // lua_rawget replaces the key with the value, so one value is on the stack from here. Every
  // return below pops it, which lets camera_body call this repeatedly on a balanced stack.
  const int t = lua_rawget(L, 1);
  if (t == LUA_TNIL) {
    lua_pop(L, 1);
    return {};
  }
  if (t != LUA_TTABLE) {
    lua_pop(L, 1);
    return std::string(name) + " is not a table";
  }
  for (int i = 1; i <= count; ++i) {
    // The type is compared, not converted, so a numeric string such as "1" is refused, and so is a
    // missing element. Elements beyond `count` are ignored.
    const bool number = lua_rawgeti(L, -1, i) == LUA_TNUMBER;
    out[static_cast<std::size_t>(i - 1)] = number ? lua_tonumber(L, -1) : 0;
    lua_pop(L, 1);
    // Infinities and NaN are refused here, so the callers' arithmetic starts from finite numbers.
    if (!number || !std::isfinite(out[static_cast<std::size_t>(i - 1)])) {
      lua_pop(L, 1);
      return std::string(name) + " has invalid value";
    }
  }
  lua_pop(L, 1);
  present = true;
  // Echoes what was read, with six decimals: "center 1.000000 2.000000 3.000000".
  std::string line = name;
  for (int i = 0; i < count; ++i) line += " " + std::to_string(out[static_cast<std::size_t>(i)]);
  print(line);
  return {};
}

CallResult camera_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  if (!lua_istable(L, 1)) return CallResult::arg_error(1, "is not a table");
  // Changes are gathered here and posted only when every field has passed its checks, so one bad
  // field leaves the camera untouched.
  CameraChange c;
  std::array<double, 3> v{};
  bool present = false;
  for (const char* name : {"center", "up", "eye"}) {
    if (auto e = read_numbers(L, name, 3, v, present); !e.empty()) return CallResult::arg_error(1, e);
    // An absent field leaves `v` holding the previous field's numbers, so it must not be used.
    if (!present) continue;
    const vec3<double> p{v[0], v[1], v[2]};
    if (std::string_view(name) == "center") c.center = p;
    // A zero up or eye has no direction; an eye too far has no distance.
    const double length = std::hypot(v[0], v[1], v[2]);
    if (std::string_view(name) == "up") {
      if (!(length > 0)) return CallResult::arg_error(1, "up has invalid value");
      c.up = p;
    }
    if (std::string_view(name) == "eye") {
      // Finite components can still overflow in the length: three of 1.7e308 give infinity, and
      // dividing by that below would lose the direction.
      if (!(length > 0) || !std::isfinite(length)) return CallResult::arg_error(1, "eye has invalid value");
      c.eye = p;
    }
  }
  if (auto e = read_numbers(L, "offset", 2, v, present); !e.empty()) return CallResult::arg_error(1, e);
  if (present) {
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // Converting a double outside the target's range is undefined, so the truncated value is
    // tested first: 2147483647.9 passes as 2147483647, 2147483648 is refused. Both limits are
    // exact in a double.
    if (!(std::trunc(v[0]) >= lo && std::trunc(v[0]) <= hi && std::trunc(v[1]) >= lo && std::trunc(v[1]) <= hi))
      return CallResult::arg_error(1, "offset has invalid value");
    c.offset = std::array<std::int32_t, 2>{static_cast<std::int32_t>(std::trunc(v[0])),
                                           static_cast<std::int32_t>(std::trunc(v[1]))};
  }
  bool done = false;
  if (auto e = wait_on_gui<bool>(L, &done,
                                 [c](MainWindow* w, Session& s, std::promise<bool> p) {
                                   // An up along the viewing direction leaves no side: the
                                   // view would be lost, so nothing changes.
                                   const vec3<double> up = c.up ? *c.up : s._up;
                                   const vec3<double> dir = c.eye ? *c.eye : s._dir;
                                   // The length of the cross product, which is the product of both
                                   // lengths and the sine of the angle between them.
                                   const double side = std::hypot(dir[1] * up[2] - dir[2] * up[1],
                                                                  dir[2] * up[0] - dir[0] * up[2],
                                                                  dir[0] * up[1] - dir[1] * up[0]);
                                   const double scale =
                                       std::hypot(dir[0], dir[1], dir[2]) * std::hypot(up[0], up[1], up[2]);
                                   // Dividing out the lengths makes this a test of the angle
                                   // alone. A dir of (0,0,100) with an up of (0,1,0) gives side
                                   // 100 and scale 100 and passes; an up of (0,0,2) gives side 0
                                   // and fails. The negated form also catches NaN.
                                   if (!(side > 1e-9 * scale)) {
                                     p.set_value(false);
                                     return;
                                   }
                                   if (c.center) s._center = *c.center;
                                   if (c.up) s._up = *c.up;
                                   if (c.eye) {
                                     const vec3<double> e = *c.eye;
                                     // The eye is split into a distance and a unit direction; the
                                     // centre is not subtracted from it. (0,3,4) gives radius 5
                                     // and direction (0,0.6,0.8).
                                     s._radius = std::hypot(e[0], e[1], e[2]);
                                     s._dir = {e[0] / s._radius, e[1] / s._radius, e[2] / s._radius};
                                   }
                                   // A new offset alone does not mark the camera dirty.
                                   if (c.center || c.up || c.eye) s._camera_dirty = true;
                                   if (c.offset) s._layer_offset = *c.offset;
                                   // Runs after all fields are stored, so it sees the complete
                                   // change. The render is only queued, so the script may continue
                                   // before the frame is drawn.
                                   s.update_camera();
                                   print("update");
                                   gtk_gl_area_queue_render(main_window_canvas(w));
                                   p.set_value(true);
                                 });
      !e.empty())
    return CallResult::error(e);
  if (!done) return CallResult::arg_error(1, "up is along the eye");
  return CallResult::ok(0);
}

// --- load_image, contrast
CallResult load_image_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  Session& session = session_of(L);
  // Tested before channel_count is read, because that read happens here on the script's thread
  // rather than in a posted closure.
  if (!session._catalog_ready.load()) return CallResult::error("no image channel available");
  lua_Integer n = 0;
  if (!arg_integer(L, 1, &n)) return CallResult::arg_error(1, "is not an integer");
  // The sign is tested before the cast, which would turn -1 into a huge value. The count itself is
  // accepted: with 3 channels, 0 to 3 pass and 4 does not.
  if (n < 0 || static_cast<std::uint64_t>(n) > session.channel_count()) return CallResult::arg_error(1, "out of range");
  const auto chan = static_cast<std::uint32_t>(n);
  print("started load image");
  if (auto e = wait_on_gui<void>(L, static_cast<void*>(nullptr),
                                 [chan](MainWindow* w, Session& s, std::promise<void> p) {
                                   // The promise travels on with the request, so the script stays
                                   // blocked until the loading answers it, not merely until the
                                   // request is accepted.
                                   s.script_load_image(w, chan, std::move(p));
                                 });
      !e.empty())
    return CallResult::error(e);
  print("load image ended");
  return CallResult::ok(0);
}

CallResult contrast_body(lua_State* L) {
  if (lua_gettop(L) != 2) return CallResult::error("wrong number of arguments");
  if (!session_of(L)._catalog_ready.load()) return CallResult::error("no image channel available");
  std::array<double, 2> f{};
  for (int i = 1; i <= 2; ++i) {
    int ok = 0;
    // Numeric strings are converted as well, and `ok` tells a real 0 from a failed conversion.
    f[static_cast<std::size_t>(i - 1)] = lua_tonumberx(L, i, &ok);
    if (!ok) return CallResult::arg_error(i, "is not a number");
  }
  bool done = false;
  if (auto e = wait_on_gui<bool>(L, &done,
                                 [f](MainWindow*, Session& s, std::promise<bool> p) {
                                   // Both values are replaced in one GUI-thread step, so code on
                                   // that thread does not see a new one beside an old one.
                                   s._xfunc = f;
                                   p.set_value(true);
                                 });
      !e.empty())
    return CallResult::error(e);
  return CallResult::ok(0);
}

// --- dark
CallResult dark_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  if (!lua_isboolean(L, 1)) return CallResult::arg_error(1, "is not a boolean");
  const gboolean flag = lua_toboolean(L, 1) ? TRUE : FALSE;
  bool done = false;
  if (auto e = wait_on_gui<bool>(L, &done,
                                 [flag](MainWindow*, Session&, std::promise<bool> p) {
                                   // Without a default screen there are no settings; the call then
                                   // changes nothing and still succeeds.
                                   if (GtkSettings* settings = gtk_settings_get_default())
                                     g_object_set(settings, "gtk-application-prefer-dark-theme", flag, nullptr);
                                   p.set_value(true);
                                 });
      !e.empty())
    return CallResult::error(e);
  return CallResult::ok(0);
}

// --- mesh: the file is read on the pool, the list changes on the GUI thread.
CallResult mesh_body(lua_State* L) {
  const int n = lua_gettop(L);
  // No arguments clears the meshes, two load one; a file without a colour is an error.
  if (n != 0 && n != 2) return CallResult::error("wrong number of arguments");
  Session& session = session_of(L);
  if (n == 0) {
    if (auto e = wait_on_gui<void>(L, nullptr, [](MainWindow* w, Session& s, std::promise<void> p) {
          s.clear_meshes(w);
          p.set_value();
        });
        !e.empty())
      return CallResult::error(e);
    return CallResult::ok(0);
  }
  if (!lua_isstring(L, 1)) return CallResult::arg_error(1, "is not a string");
  if (!lua_isstring(L, 2)) return CallResult::arg_error(2, "is not a string");
  const std::string file = lua_tostring(L, 1);
  GdkRGBA c{};
  // Parsed here, before any file is read, so a bad colour fails at once. Names and forms such as
  // "#ff0000" are understood, the latter giving 1, 0, 0 and an alpha of 1.
  if (!gdk_rgba_parse(&c, lua_tostring(L, 2))) return CallResult::arg_error(2, "color cannot be parsed");
  const std::array<float, 4> color{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                                   static_cast<float>(c.alpha)};
  print("started mesh");
  // The callback shares ownership of the promise, so it stays valid even if this function has
  // already returned because the window closed; a late answer then goes unread.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  session.load_mesh_async(file, color, [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  try {
    using namespace std::chrono_literals;
    // A wait of its own, since the answer comes through the loader's callback and not from a
    // closure posted by wait_on_gui. Waking every 50 ms lets `stop` end it.
    while (future.wait_for(50ms) != std::future_status::ready)
      if (session._script->stop) return CallResult::error("window closed");
    // Rethrows the exception the loader passed on; its text becomes the script's error.
    future.get();
  } catch (const std::exception& e) {
    return CallResult::error(e.what());
  }
  print("mesh ended");
  return CallResult::ok(0);
}

}  // namespace

// These entry points must be registered as C closures with the Session pointer as first upvalue,
// which session_of reads. lua_entry turns each body's CallResult into a result count or a Lua
// error.
int Session::script_helper::f_commit_infos(lua_State* L) { return lua_entry<commit_infos_body>(L); }
int Session::script_helper::f_stats(lua_State* L) { return lua_entry<stats_body>(L); }
int Session::script_helper::f_seek(lua_State* L) { return lua_entry<seek_body>(L); }
int Session::script_helper::f_mode(lua_State* L) { return lua_entry<mode_body>(L); }
int Session::script_helper::f_hide(lua_State* L) { return lua_entry<hide_body>(L); }
int Session::script_helper::f_auto_close(lua_State* L) { return lua_entry<auto_close_body>(L); }
int Session::script_helper::f_resize(lua_State* L) { return lua_entry<resize_body>(L); }
int Session::script_helper::f_sphere(lua_State* L) { return lua_entry<sphere_body>(L); }
int Session::script_helper::f_camera(lua_State* L) { return lua_entry<camera_body>(L); }
int Session::script_helper::f_load_image(lua_State* L) { return lua_entry<load_image_body>(L); }
int Session::script_helper::f_contrast(lua_State* L) { return lua_entry<contrast_body>(L); }
int Session::script_helper::f_dark(lua_State* L) { return lua_entry<dark_body>(L); }
int Session::script_helper::f_mesh(lua_State* L) { return lua_entry<mesh_body>(L); }

}  // namespace tulk::show
