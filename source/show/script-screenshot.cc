// screenshot and screenshot_raw: the next frame read back on the GUI
// thread, then composed with its text items and written as PNG here on
// the script's thread.
#include <cairo.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>
#include <string>

#include "corelib/print.hh"
#include "show/script-call.hh"
#include "show/shot-image.hh"

namespace tulk::show {
namespace {

struct CairoFree {
  void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};
struct GObjectFree {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
// A font description is not a GObject and needs Pango's own free function.
struct FontFree {
  void operator()(PangoFontDescription* f) const noexcept { pango_font_description_free(f); }
};

// The frame of the next drawn canvas frame, or the error text.
std::string capture(lua_State* L, bool raw, Surface* out) {
  // The closure runs on the GUI thread while the script's thread waits for the promise to be
  // answered.
  return wait_on_gui<Surface>(L, out, [raw](MainWindow* w, Session& s, std::promise<Surface> p) {
    // A promise can only be moved, yet both callbacks need it, so they share it. Only one of them
    // may answer, since a promise takes a single result.
    auto promise = std::make_shared<std::promise<Surface>>(std::move(p));
    s.request_screenshot(
        w, raw, [promise](Surface shot) { promise->set_value(std::move(shot)); },
        [promise](std::exception_ptr e) { promise->set_exception(e); });
  });
}

// Field `key` of the item at `pos` as the named type; "absent" is fine.
// The value stays on the stack for the caller to pop.
enum class Field { absent, ok, wrong };
// Leaves exactly one value on the stack in all three cases, nil when absent. `pos` must be an
// absolute index, because the pushed key would shift a negative one.
Field field_of(lua_State* L, int pos, const char* key, int type) {
  // Raw: a metamethod's error would jump over the caller's frames.
  lua_pushstring(L, key);
  const int t = lua_rawget(L, pos);
  if (t == LUA_TNIL) return Field::absent;
  // A string field also accepts a number, which Lua converts. Other types must match exactly, so
  // width = "100" is wrong.
  if (type == LUA_TSTRING ? lua_isstring(L, -1) != 0 : t == type) return Field::ok;
  return Field::wrong;
}

// Lays out and draws the text item at `pos`; an argument error otherwise.
CallResult draw_item(lua_State* L, int pos, cairo_t* cr, int width, int height) {
  const int top = lua_gettop(L);
  // Drops everything the item pushed, on early returns too, so the next item finds its argument
  // positions unchanged. Declared first, it is destroyed last, which keeps the strings taken from
  // the stack alive while the layout is in use.
  struct Restore {
    lua_State* L;
    int top;
    ~Restore() { lua_settop(L, top); }
  } restore{L, top};
  if (!lua_istable(L, pos)) return CallResult::arg_error(pos, "is not a table");
  std::unique_ptr<PangoLayout, GObjectFree> layout(pango_cairo_create_layout(cr));
  if (lua_rawgeti(L, pos, 1) != LUA_TSTRING) return CallResult::arg_error(pos, "item #1 is not a string");
  const char* markup = lua_tostring(L, -1);
  // A parse with no outputs serves as a check only, because pango_layout_set_markup does not
  // report bad markup to its caller.
  if (!pango_parse_markup(markup, -1, 0, nullptr, nullptr, nullptr, nullptr))
    return CallResult::arg_error(pos, "item #1 is not valid markup");
  pango_layout_set_markup(layout.get(), markup, -1);

  if (const Field f = field_of(L, pos, "width", LUA_TNUMBER); f != Field::absent) {
    if (f == Field::wrong) return CallResult::arg_error(pos, "width is not a number");
    const double w = lua_tonumber(L, -1);
    // The upper bound is 2147483647 / 1024 = 2097151, the largest width that still fits an int
    // after scaling. NaN fails the floor comparison and infinity fails the bound.
    if (w != std::floor(w) || w < 0 || w > G_MAXINT / PANGO_SCALE)
      return CallResult::arg_error(pos, "width is not an integer");
    pango_layout_set_width(layout.get(), static_cast<int>(w) * PANGO_SCALE);
  }
  if (const Field f = field_of(L, pos, "justify", LUA_TBOOLEAN); f != Field::absent) {
    if (f == Field::wrong) return CallResult::arg_error(pos, "justify is not a boolean");
    pango_layout_set_justify(layout.get(), lua_toboolean(L, -1));
  }
  if (const Field f = field_of(L, pos, "font", LUA_TSTRING); f != Field::absent) {
    if (f == Field::wrong) return CallResult::arg_error(pos, "font is not a string");
    const char* font = lua_tostring(L, -1);
    if (*font) {
      // The layout keeps its own copy of the description, so this one can go at the end of the
      // block.
      std::unique_ptr<PangoFontDescription, FontFree> desc(pango_font_description_from_string(font));
      pango_layout_set_font_description(layout.get(), desc.get());
    }
  }
  if (const Field f = field_of(L, pos, "wrap", LUA_TSTRING); f != Field::absent) {
    if (f == Field::wrong) return CallResult::arg_error(pos, "wrap  is not a string");
    const std::string wrap = lua_tostring(L, -1);
    if (!wrap.empty()) {
      if (wrap == "word")
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
      else if (wrap == "char")
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_CHAR);
      else if (wrap == "word-char")
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
      else
        return CallResult::arg_error(pos, "wrap cannot be recognized");
    }
  }
  // Undone by the guard below on every return, so one item's colour does not carry over to the
  // next.
  cairo_save(cr);
  struct CairoRestore {
    cairo_t* cr;
    ~CairoRestore() { cairo_restore(cr); }
  } cairo_restore_guard{cr};
  // Cairo does not save the path along with the rest of its state, so a point left by the previous
  // item is cleared here.
  cairo_new_path(cr);
  // Opaque black holds unless the item names a colour.
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  if (const Field f = field_of(L, pos, "color", LUA_TSTRING); f != Field::absent) {
    if (f == Field::wrong) return CallResult::arg_error(pos, "color is not a string");
    const char* color_text = lua_tostring(L, -1);
    if (*color_text) {
      GdkRGBA c;
      if (!gdk_rgba_parse(&c, color_text)) return CallResult::arg_error(pos, "color cannot be parsed");
      cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    }
  }
  // Brings the layout in line with the context's transform before it is measured and drawn.
  pango_cairo_update_layout(cr, layout.get());
  double x = 0, y = 0;
  // Without move_to the item is drawn at 0, 0, the top left corner.
  lua_pushliteral(L, "move_to");
  if (const int t = lua_rawget(L, pos); t != LUA_TNIL) {
    if (t != LUA_TFUNCTION) return CallResult::arg_error(pos, "move_to is not a function");
    int tw = 0, th = 0;
    pango_layout_get_size(layout.get(), &tw, &th);
    lua_pushnumber(L, width);
    lua_pushnumber(L, height);
    // Layout sizes are in Pango units, 1024 to a pixel, and the integer division drops the
    // fraction: 154112 units are 150.5 pixels and reach the script as 150.
    lua_pushnumber(L, tw / PANGO_SCALE);
    lua_pushnumber(L, th / PANGO_SCALE);
    // Protected: an error of the script's function must not jump over us.
    if (lua_pcall(L, 4, 2, 0) != LUA_OK) return CallResult::error(lua_isstring(L, -1) ? lua_tostring(L, -1) : "move_to failed");
    // The call always leaves two results, filling up with nil, so a function that returns too few
    // values is refused here or on the next line.
    if (!lua_isnumber(L, -2)) return CallResult::arg_error(pos, "move_to res #1 is not an integer");
    if (!lua_isnumber(L, -1)) return CallResult::arg_error(pos, "move_to res #2 is not an integer");
    x = lua_tonumber(L, -2);
    y = lua_tonumber(L, -1);
  }
  // The point is the top left corner of the text.
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout.get());
  return CallResult::ok(0);
}

// Argument 1 is the file and each later argument is a text item. Items are checked while they are
// drawn, after the capture but before the write, so a bad item fails the call with no file
// written.
CallResult screenshot_body(lua_State* L) {
  const int n = lua_gettop(L);
  if (n < 1) return CallResult::error("wrong number of arguments");
  if (!lua_isstring(L, 1)) return CallResult::arg_error(1, "is not a string");
  const std::string file = lua_tostring(L, 1);
  Surface shot;
  if (auto e = capture(L, false, &shot); !e.empty()) return CallResult::error(e);
  const ShotImage image(std::move(shot));
  if (n >= 2) {
    // The context ends with this block, before write_png reads the surface.
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(image.surface()));
    // Top-down coordinates on the bottom-up rows.
    cairo_translate(cr.get(), 0, image.height());
    // With the translation above, y becomes height - y: in an image 600 high, y = 10 lands on 590.
    cairo_scale(cr.get(), 1, -1);
    for (int pos = 2; pos <= n; ++pos)
      if (CallResult r = draw_item(L, pos, cr.get(), image.width(), image.height()); r.failed) return r;
  }
  if (auto e = image.write_png(file.c_str()); !e.empty()) return CallResult::error(e);
  return CallResult::ok(0);
}

// Takes the file name alone; there are no text items, so the frame goes to the file without a
// Cairo context.
CallResult screenshot_raw_body(lua_State* L) {
  if (lua_gettop(L) != 1) return CallResult::error("wrong number of arguments");
  if (!lua_isstring(L, 1)) return CallResult::arg_error(1, "is not a string");
  const std::string file = lua_tostring(L, 1);
  Surface shot;
  if (auto e = capture(L, true, &shot); !e.empty()) return CallResult::error(e);
  if (auto e = ShotImage(std::move(shot)).write_png(file.c_str()); !e.empty()) return CallResult::error(e);
  return CallResult::ok(0);
}

}  // namespace

int Session::script_helper::f_screenshot(lua_State* L) { return lua_entry<screenshot_body>(L); }
int Session::script_helper::f_screenshot_raw(lua_State* L) { return lua_entry<screenshot_raw_body>(L); }

}  // namespace tulk::show
