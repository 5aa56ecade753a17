/*
 * Translates GTK's canvas and selector signals into calls on the window's session, passing through
 * guarded, which drops the call when the window has no session. The GL handlers follow the area's
 * life: create the context, realize, resize and render, unrealize; an error stored on the area
 * makes the later ones return early. Press and drag are separate gestures that share one
 * PendingRelease per window, so a press is answered by one release whichever gesture reports its
 * end first.
 */
#include "show/canvas-handlers.hh"

// The session brings epoxy before any GL header.
#include "show/session.hh"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "corelib/print.hh"
#include "show/error-line.hh"
#include "show/main-window.hh"

namespace tulk::show {
namespace {

MainWindow* window_of(gpointer p) { return reinterpret_cast<MainWindow*>(p); }

// Runs a step of the session, when there still is one, and catches.
template <class F>
void guarded(gpointer window, const char* step, F&& f) {
  Session* s = main_window_session(window_of(window));
  if (!s) return;
  // GTK calls these handlers from C code, which an exception must not unwind through, so both
  // branches end it here.
  try {
    f(*s);
  } catch (const std::exception& e) {
    print_error_line(step, ": ", e.what());
  } catch (...) {
    print_error_line(step, ": unknown failure");
  }
}

void set_area_error(GtkGLArea* area, GError* err) {
  // The area stores a copy, so the caller's error is freed here and must not be used afterwards;
  // it must not be null.
  gtk_gl_area_set_error(area, err);
  g_error_free(err);
}

GdkGLContext* canvas_create_context(GtkGLArea* area, gpointer) {
  print("canvas_create_context");
  GError* err = nullptr;
  GdkGLContext* ctx = gdk_window_create_gl_context(gtk_widget_get_window(GTK_WIDGET(area)), &err);
  if (!ctx) {
    set_area_error(area, err);
    return nullptr;
  }
  // These settings count only if made before the context is realized: desktop GL rather than GL
  // ES, version 3.3 at the least.
  gdk_gl_context_set_use_es(ctx, FALSE);
  gdk_gl_context_set_required_version(ctx, 3, 3);
  if (!gdk_gl_context_realize(ctx, &err)) {
    set_area_error(area, err);
    // The new context came with a reference of ours; on success it passes to the area with the
    // return value, on failure it has to be dropped here.
    g_object_unref(ctx);
    return nullptr;
  }
  return ctx;
}

void canvas_realize(GtkWidget* widget, gpointer window) {
  print("canvas_realize");
  GtkGLArea* area = GTK_GL_AREA(widget);
  // The session's GL calls need this context current, and a failure to create it shows up in the
  // error tested next.
  gtk_gl_area_make_current(area);
  if (gtk_gl_area_get_error(area)) return;
  const int s = gtk_widget_get_scale_factor(widget);
  GtkAllocation a;
  // The allocation is in logical pixels while GL works in device pixels: 400x300 at scale factor 2
  // becomes 800x600.
  gtk_widget_get_allocation(widget, &a);
  guarded(window, "realize", [&](Session& session) {
    // This inner handler shows a runtime_error in the area itself; other exceptions pass on to
    // guarded and become a line on standard error.
    try {
      session.init_opengl(window_of(window), s, a.width * s, a.height * s);
    } catch (const std::runtime_error& e) {
      // Nothing half made stays behind; the area shows why it is empty.
      session.deinit_opengl(window_of(window));
      set_area_error(area, g_error_new(GDK_GL_ERROR, 0, "failed to setup OpenGL: %s", e.what()));
    }
  });
}

void canvas_unrealize(GtkWidget* widget, gpointer window) {
  print("canvas_unrealize");
  GtkGLArea* area = GTK_GL_AREA(widget);
  // Releasing GL objects needs their context current, just as creating them did.
  gtk_gl_area_make_current(area);
  if (gtk_gl_area_get_error(area)) return;
  guarded(window, "unrealize", [&](Session& s) { s.deinit_opengl(window_of(window)); });
}

void canvas_notify_scale_factor(GObject* object, GParamSpec*, gpointer window) {
  gint s = 1;
  g_object_get(object, "scale-factor", &s, nullptr);
  print("canvas_notify_scale_factor ", s);
  guarded(window, "scale factor", [&](Session& session) { session._scale_factor = s; });
}

void canvas_resize(GtkGLArea* area, gint width, gint height, gpointer window) {
  print("on resize ", width, "x", height);
  if (gtk_gl_area_get_error(area)) return;
  // GtkGLArea reports this size in device pixels already, so it is not multiplied by the scale
  // factor as in canvas_realize.
  guarded(window, "resize", [&](Session& s) { s.resize(window_of(window), width, height); });
}

gboolean canvas_render(GtkGLArea* area, GdkGLContext*, gpointer window) {
  print("on paint");
  if (gtk_gl_area_get_error(area)) return FALSE;
  guarded(window, "frame", [&](Session& s) { s.render(window_of(window)); });
  // Reached after an abandoned frame too, since guarded has swallowed the exception; it sends the
  // queued commands to the driver.
  glFlush();
  return TRUE;
}

gboolean canvas_scroll_event(GtkWidget*, GdkEventScroll* ev, gpointer window) {
  // Negative is up and positive is down: a wheel notch counts as 1, a smooth scroll passes its own
  // delta, such as 0.25.
  double dy = 0;
  switch (ev->direction) {
    case GDK_SCROLL_UP:
      print("scroll up");
      dy = -1;
      break;
    case GDK_SCROLL_DOWN:
      print("scroll down");
      dy = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      print("scroll ", ev->delta_x, " ", ev->delta_y);
      dy = ev->delta_y;
      break;
    default:
      // Left and right are not handled; FALSE lets the event travel on to other widgets.
      return FALSE;
  }
  guarded(window, "wheel", [&](Session& s) { s.scroll_event(window_of(window), dy); });
  return TRUE;
}

// The press a release must still answer: the press gesture stops without
// one when the pointer leaves its double-click distance, so the drag's end
// delivers it then.
struct PendingRelease {
  bool pending = false;
  // Kept from the press because the drag-end signal carries no button.
  guint button = 0;
};

PendingRelease& pending_of(gpointer window) {
  constexpr const char* key = "tulk-pending-release";
  auto* p = static_cast<PendingRelease*>(g_object_get_data(G_OBJECT(window), key));
  if (!p) {
    p = new PendingRelease;
    // The record is made on first use and belongs to the window object, which deletes it at its
    // own end, so references are good only while the window lives.
    g_object_set_data_full(G_OBJECT(window), key, p, [](gpointer d) { delete static_cast<PendingRelease*>(d); });
  }
  return *p;
}

void deliver_release(gpointer window, guint button, double x, double y) {
  PendingRelease& p = pending_of(window);
  if (!p.pending) return;
  // Cleared before the session is called: after a plain click, whichever of "released" and
  // "drag-end" comes second finds nothing pending and returns.
  p.pending = false;
  print("button release ", button, " ", x, ",", y);
  guarded(window, "release", [&](Session& s) { s.button_release_event(window_of(window), button, x, y); });
}

void canvas_pressed(GtkGestureMultiPress* gesture, gint n_press, gdouble x, gdouble y, gpointer window) {
  GtkGesture* g = GTK_GESTURE(gesture);
  const GdkEvent* ev = gtk_gesture_get_last_event(g, gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(g)));
  // A context-menu press is left unclaimed for other handlers, and with nothing pending its
  // release does not reach the session.
  if (ev && gdk_event_triggers_context_menu(ev)) return;
  const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
  GdkModifierType state{};
  // Without a button or a modifier state the press cannot be described to the session, so the
  // sequence is refused.
  if (button == 0 || !ev || !gdk_event_get_state(ev, &state)) {
    gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  print("button press ", button, " ", x, ",", y);
  PendingRelease& p = pending_of(window);
  // Noted before the session sees the press, so the release is still delivered if that call
  // throws.
  p.pending = true;
  p.button = button;
  guarded(window, "press", [&](Session& s) {
    s.button_press_event(window_of(window), button, x, y, (state & GDK_SHIFT_MASK) != 0,
                         (state & GDK_CONTROL_MASK) != 0, n_press == 1);
  });
  gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_CLAIMED);
}

void canvas_released(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer window) {
  GtkGesture* g = GTK_GESTURE(gesture);
  const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
  if (button == 0) {
    gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  deliver_release(window, button, x, y);
  gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_CLAIMED);
}

void canvas_drag_update(GtkGestureDrag* gesture, gdouble ox, gdouble oy, gpointer window) {
  gdouble x0 = 0, y0 = 0;
  if (!gtk_gesture_drag_get_start_point(gesture, &x0, &y0)) {
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  // The offsets count from the drag's start: a start of (100, 50) with offset (-20, 5) gives (80,
  // 55).
  const double x = x0 + ox, y = y0 + oy;
  print("button motion ", x, ",", y);
  guarded(window, "motion", [&](Session& s) { s.motion_notify_event(window_of(window), x, y); });
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

void canvas_drag_end(GtkGestureDrag* gesture, gdouble ox, gdouble oy, gpointer window) {
  gdouble x0 = 0, y0 = 0;
  if (!gtk_gesture_drag_get_start_point(gesture, &x0, &y0)) return;
  deliver_release(window, pending_of(window).button, x0 + ox, y0 + oy);
}

void select_mode_changed(GtkComboBox* combo, gpointer window) {
  print("mode changed");
  guarded(window, "mode", [&](Session& s) { s.change_mode(window_of(window), gtk_combo_box_get_active_id(combo)); });
}

void user_filter_changed(GtkComboBox* combo, gpointer window) {
  print("user changed");
  // No active id: the filter stays.
  if (const gchar* id = gtk_combo_box_get_active_id(combo))
    guarded(window, "user filter", [&](Session& s) { s.change_user(window_of(window), id); });
}

}  // namespace

void bind_canvas_callbacks(GtkWidgetClass* c) {
// The macro builds the name from the function's own, so canvas_render becomes
// "MainWindow::canvas_render"; renaming a handler breaks its match with the template.
#define TULK_CALLBACK(name) gtk_widget_class_bind_template_callback_full(c, "MainWindow::" #name, G_CALLBACK(name))
  TULK_CALLBACK(canvas_create_context);
  TULK_CALLBACK(canvas_realize);
  TULK_CALLBACK(canvas_unrealize);
  TULK_CALLBACK(canvas_notify_scale_factor);
  TULK_CALLBACK(canvas_resize);
  TULK_CALLBACK(canvas_render);
  TULK_CALLBACK(canvas_scroll_event);
  TULK_CALLBACK(select_mode_changed);
  TULK_CALLBACK(user_filter_changed);
#undef TULK_CALLBACK
}

void connect_canvas_gestures(MainWindow* window, GtkGesture* press, GtkGesture* drag) {
  // The window goes in as user data, the last argument of each handler, which casts it back.
  g_signal_connect(press, "pressed", G_CALLBACK(canvas_pressed), window);
  g_signal_connect(press, "released", G_CALLBACK(canvas_released), window);
  g_signal_connect(drag, "drag-update", G_CALLBACK(canvas_drag_update), window);
  g_signal_connect(drag, "drag-end", G_CALLBACK(canvas_drag_end), window);
}

}  // namespace tulk::show
