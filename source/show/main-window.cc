/*
 * Defines the viewer's window as a GObject type whose C++ members live inside the C instance
 * struct. Creation runs in a fixed order: init builds the state and the template's widgets,
 * set_property takes a share of the session, and constructed restores the size and starts the
 * session. From then on actions, sliders and the file chooser pass user input to the session.
 * Destruction lets go of the session first, and finalize later ends the C++ state, so the handlers
 * here test for a null session before using it.
 */
#include "show/main-window.hh"

#include <epoxy/gl.h>

#include <exception>
#include <iostream>
#include <memory>

#include "corelib/print.hh"
#include "show/app-ids.hh"
#include "show/gobject-ref.hh"
#include "show/session.hh"
#include "show/canvas-handlers.hh"
#include "show/playback-controls.hh"
#include "show/window-dialogs.hh"
#include "show/window-keys.hh"
#include "show/window-size.hh"

namespace tulk::show {

// What the window holds beyond plain pointers, built in init and torn
// down in finalize (GObject instances are raw zeroed memory).
struct WindowState {
  // In GTK 3 a widget does not own the gestures made for it, so these references keep them alive
  // as long as the window.
  gtk::ref_base2<GtkGesture> drag, press;
  WindowSize size;
  std::shared_ptr<Session> session;
};

struct _MainWindow {
  // Must stay the first member: GObject uses one address for the window and for its parent type.
  GtkApplicationWindow parent_instance;
  // The pointers from here to btn_locate are filled in by gtk_widget_init_template, and are null
  // before it. Each field's name is also the id of its widget in the template.
  GtkHeaderBar* header_bar;
  GtkGLArea* canvas;
  GtkSpinner* spinner;
  GtkSpinner* spinner_img;
  GtkScale* xfunc_min;
  GtkScale* xfunc_max;
  GtkLabel* node_info;
  GtkPaned* paned;
  GtkComboBox* select_mode;
  GtkEntry* frame_entry;
  GtkButton* btn_next_frame;
  GtkListStore* display_modes;
  GtkComboBox* user_filter;
  GtkListStore* users_list;
  GtkLabel* commit_info;
  GtkStatusbar* statusbar;
  GtkWidget* playback_frame;
  GtkWidget* btn_jump_begin;
  GtkWidget* btn_jump_to;
  GtkWidget* btn_locate;
  WindowState state;
};

struct _MainWindowClass {
  GtkApplicationWindowClass parent_class;
};
using MainWindowClass = _MainWindowClass;

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_CPP_PTR };

MainWindow* self_of(gpointer p) { return reinterpret_cast<MainWindow*>(p); }

// Template callbacks.
gboolean window_delete(GtkWidget*, GdkEvent*, gpointer) { return FALSE; }

void size_allocate(GtkWidget* widget, GdkRectangle*, gpointer) {
  // The size the default size takes, without client-side decorations.
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  self_of(widget)->state.size.seen(w, h);
}

// Actions.
void hide_graph(GSimpleAction* action, GVariant* state, gpointer data) {
  print("hide clicked");
  MainWindow* self = self_of(data);
  // This handles a requested change of state, not the activation itself. Without an activate
  // handler, GSimpleAction toggles a boolean state by asking for the opposite value, so a first
  // activation arrives here as true. The action keeps its old state until
  // g_simple_action_set_state below accepts the new one.
  if (self->state.session) self->state.session->hide_graph(self, g_variant_get_boolean(state));
  g_simple_action_set_state(action, state);
}

void load_image(GSimpleAction*, GVariant*, gpointer data) {
  print("refresh clicked");
  MainWindow* self = self_of(data);
  if (self->state.session) self->state.session->refresh_image(self);
}

// Runs for every response, cancelling included, and so is the place that drops the reference
// run_script left with the dialog.
void script_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  MainWindow* self = self_of(data);
  if (response == GTK_RESPONSE_ACCEPT && self->state.session) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The name is null when the choice has no local path. The string is freed right after the
    // call, so the session cannot go on using this pointer.
    if (path) self->state.session->run_script(path);
    g_free(path);
  }
  g_object_unref(dialog);
}

void run_script(GSimpleAction*, GVariant*, gpointer data) {
  // A native dialog is not a widget and no parent owns it. The reference made here is kept past
  // the end of this function, since showing returns at once and the answer comes later through
  // script_chosen.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Run Script", GTK_WINDOW(data),
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, "_Run", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(script_chosen), data);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_about(GSimpleAction*, GVariant*, gpointer data) { show_about_dialog(GTK_WINDOW(data)); }

void close_window(GSimpleAction*, GVariant*, gpointer data) { gtk_window_close(GTK_WINDOW(data)); }

const GActionEntry kWindowActions[] = {
    {"hide-graph", nullptr, nullptr, "false", hide_graph, {}},
    {"load-image", load_image, nullptr, nullptr, nullptr, {}},
    {"xfunc-shrink", nullptr, nullptr, nullptr, nullptr, {}},
    {"xfunc-reset", nullptr, nullptr, nullptr, nullptr, {}},
    {"run-script", run_script, nullptr, nullptr, nullptr, {}},
    {"show-about-dialog", show_about, nullptr, nullptr, nullptr, {}},
    {"close", close_window, nullptr, nullptr, nullptr, {}},
};

void xfunc_max_changed(GtkRange* range, gpointer data) {
  MainWindow* self = self_of(data);
  // The number picks the end of the range that moved: 1 for the upper, 0 for the lower. The value
  // lies between 0 and 1, as set in main_window_init.
  if (self->state.session) self->state.session->update_xfunc(self, 1, gtk_range_get_value(range));
}

void xfunc_min_changed(GtkRange* range, gpointer data) {
  print("xfunc changed");
  MainWindow* self = self_of(data);
  if (self->state.session) self->state.session->update_xfunc(self, 0, gtk_range_get_value(range));
}

}  // namespace

// Generates main_window_get_type and main_window_parent_class, and declares main_window_init and
// main_window_class_init as static functions of this namespace. Those two must therefore be
// defined outside the unnamed namespace, and the handlers that chain up must come after this line.
G_DEFINE_TYPE(MainWindow, main_window, GTK_TYPE_APPLICATION_WINDOW)

void main_window_init(MainWindow* self) {
  print("window_init");
  // Must precede every use of state: assigning to a member whose constructor has not run would be
  // undefined.
  std::construct_at(&self->state);
  // Creates the template's children and sets the bound pointers, so everything below that touches
  // a widget depends on it.
  gtk_widget_init_template(GTK_WIDGET(self));
  GtkWidget* canvas = GTK_WIDGET(self->canvas);
  // Every button starts a gesture; the press and drag gestures share
  // their sequences.
  gtk_widget_add_events(canvas, GDK_BUTTON_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  self->state.drag = gtk::ref_base2<GtkGesture>(gtk_gesture_drag_new(canvas));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(self->state.drag.get()), 0);
  self->state.press = gtk::ref_base2<GtkGesture>(gtk_gesture_multi_press_new(canvas));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(self->state.press.get()), 0);
  gtk_gesture_group(self->state.press.get(), self->state.drag.get());
  connect_canvas_gestures(self, self->state.press.get(), self->state.drag.get());

  for (GtkScale* s : {self->xfunc_min, self->xfunc_max}) gtk_range_set_range(GTK_RANGE(s), 0, 1);
  gtk_range_set_value(GTK_RANGE(self->xfunc_max), 1);
  gtk_range_set_value(GTK_RANGE(self->xfunc_min), 0);
  // Connected only after the starting values are set, so setting up the sliders does not call the
  // handlers.
  g_signal_connect(self->xfunc_max, "value-changed", G_CALLBACK(xfunc_max_changed), self);
  g_signal_connect(self->xfunc_min, "value-changed", G_CALLBACK(xfunc_min_changed), self);

  g_action_map_add_action_entries(G_ACTION_MAP(self), kWindowActions, G_N_ELEMENTS(kWindowActions), self);
  install_key_actions(GTK_WINDOW(self));

  GtkCellRenderer* mode_cell = gtk_cell_renderer_text_new();
  gtk_cell_layout_pack_end(GTK_CELL_LAYOUT(self->select_mode), mode_cell, TRUE);
  // Column 0 of the model gives the text and column 2 whether the entry can be chosen, so a mode
  // can be listed but greyed out.
  gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(self->select_mode), mode_cell, "text", 0, "sensitive", 2, nullptr);
  GtkCellRenderer* user_cell = gtk_cell_renderer_text_new();
  gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(self->user_filter), user_cell, TRUE);
  gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(self->user_filter), user_cell, "text", 0, nullptr);

  // Pushed under a context of its own, "hello", so that clearing the "news" context in
  // main_window_set_status uncovers this message again.
  gtk_statusbar_push(self->statusbar, gtk_statusbar_get_context_id(self->statusbar, "hello"), "Ready");
}

namespace {

// GObject calls this once the construct properties are set, so the session is already in place.
// The size is restored and the parent's part completed before the session starts and gets to use
// the window.
void main_window_constructed(GObject* object) {
  print("constructed");
  MainWindow* self = self_of(object);
  self->state.size.restore(GTK_WINDOW(self));
  G_OBJECT_CLASS(main_window_parent_class)->constructed(object);
  if (self->state.session) self->state.session->start(self);
}

void main_window_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id != PROP_CPP_PTR) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  void* p = g_value_get_pointer(value);
  print("set_prop ", p);
  // Throws std::bad_weak_ptr for a session not held by a shared pointer.
  if (p) self_of(object)->state.session = static_cast<Session*>(p)->shared_from_this();
}

void main_window_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id != PROP_CPP_PTR) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  print("get_prop");
  g_value_set_pointer(value, nullptr);
}

// GTK may run this more than once for a window. Moving the session out leaves a null pointer
// behind, so a second run skips the block and only chains up. The local share keeps the session
// alive through window_closed, while main_window_session already gives null.
void main_window_destroy(GtkWidget* widget) {
  print("window_destroy");
  MainWindow* self = self_of(widget);
  // The first destruction gives up the session and keeps the size.
  if (std::shared_ptr<Session> session = std::move(self->state.session)) {
    self->state.size.save();
    session->window_closed();
  }
  GTK_WIDGET_CLASS(main_window_parent_class)->destroy(widget);
}

void main_window_finalize(GObject* object) {
  print("window_finalize");
  MainWindow* self = self_of(object);
  self->state.press.reset();
  self->state.drag.reset();
  G_OBJECT_CLASS(main_window_parent_class)->finalize(object);
  // The instance's memory is freed only after finalize returns, so the state can still be
  // destroyed after the parent's part. This pairs with the construct_at in main_window_init.
  std::destroy_at(&self->state);
}

}  // namespace

void main_window_class_init(MainWindowClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = main_window_constructed;
  object_class->set_property = main_window_set_property;
  object_class->get_property = main_window_get_property;
  object_class->finalize = main_window_finalize;
  GTK_WIDGET_CLASS(klass)->destroy = main_window_destroy;
  // A plain pointer property, since Session is a C++ class and not a GObject. Being
  // construct-only, it is set exactly once per window, with null when the creator names no
  // session.
  g_object_class_install_property(
      object_class, PROP_CPP_PTR,
      g_param_spec_pointer("cpp-ptr", "session", "The session behind the window",
                           static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  gtk_widget_class_set_template_from_resource(widget_class, RESOURCE_PREFIX "/ui/window.ui");
// One name serves as both the template id and the struct field, so renaming a field means renaming
// the id in window.ui as well. FALSE marks the child as not internal.
#define TULK_CHILD(name) gtk_widget_class_bind_template_child_full(widget_class, #name, FALSE, G_STRUCT_OFFSET(MainWindow, name))
  TULK_CHILD(header_bar);
  TULK_CHILD(canvas);
  TULK_CHILD(spinner);
  TULK_CHILD(spinner_img);
  TULK_CHILD(xfunc_min);
  TULK_CHILD(xfunc_max);
  TULK_CHILD(node_info);
  TULK_CHILD(paned);
  TULK_CHILD(select_mode);
  TULK_CHILD(frame_entry);
  TULK_CHILD(btn_next_frame);
  TULK_CHILD(display_modes);
  TULK_CHILD(user_filter);
  TULK_CHILD(users_list);
  TULK_CHILD(commit_info);
  TULK_CHILD(statusbar);
  TULK_CHILD(playback_frame);
  TULK_CHILD(btn_jump_begin);
  TULK_CHILD(btn_jump_to);
  TULK_CHILD(btn_locate);
#undef TULK_CHILD
  // The template refers to its handlers by these strings; they must match the names in window.ui
  // exactly, and binding them here spares a symbol lookup.
  gtk_widget_class_bind_template_callback_full(widget_class, "MainWindow::window_delete", G_CALLBACK(window_delete));
  gtk_widget_class_bind_template_callback_full(widget_class, "MainWindow::size_allocate", G_CALLBACK(size_allocate));
  bind_canvas_callbacks(widget_class);
  bind_playback_callbacks(widget_class);
}

MainWindow* main_window_new(GtkApplication* app, Session* session) {
  // The pointer returned is borrowed: GTK itself holds the reference to a toplevel window until it
  // is destroyed.
  return self_of(g_object_new(main_window_get_type(), "application", app, "cpp-ptr", session, nullptr));
}

GtkHeaderBar* main_window_header_bar(MainWindow* w) { return w->header_bar; }
GtkSpinner* main_window_spinner(MainWindow* w) { return w->spinner; }
GtkSpinner* main_window_image_spinner(MainWindow* w) { return w->spinner_img; }
GtkComboBox* main_window_select_mode(MainWindow* w) { return w->select_mode; }
GtkListStore* main_window_display_modes(MainWindow* w) { return w->display_modes; }
GtkComboBox* main_window_user_filter(MainWindow* w) { return w->user_filter; }
GtkGLArea* main_window_canvas(MainWindow* w) { return w->canvas; }
GtkLabel* main_window_node_info(MainWindow* w) { return w->node_info; }

Session* main_window_session(MainWindow* w) { return w->state.session.get(); }
GtkWidget* main_window_playback_frame(MainWindow* w) { return w->playback_frame; }
GtkEntry* main_window_frame_entry(MainWindow* w) { return w->frame_entry; }
GtkLabel* main_window_commit_info(MainWindow* w) { return w->commit_info; }
GtkListStore* main_window_users_list(MainWindow* w) { return w->users_list; }
std::array<GtkWidget*, 4> main_window_frame_buttons(MainWindow* w) {
  return {GTK_WIDGET(w->btn_next_frame), w->btn_jump_begin, w->btn_jump_to, w->btn_locate};
}
GtkWidget* main_window_locate_button(MainWindow* w) { return w->btn_locate; }

void main_window_set_action_enabled(MainWindow* w, const char* action, bool enabled) {
  GAction* a = g_action_map_lookup_action(G_ACTION_MAP(w), action);
  // The lookup gives null for an unknown name, which fails the type check, so such a call does
  // nothing.
  if (G_IS_SIMPLE_ACTION(a)) g_simple_action_set_enabled(G_SIMPLE_ACTION(a), enabled);
}

void main_window_show_warning(MainWindow* w, const char* text, const std::string& detail) {
  show_warning_box(GTK_WINDOW(w), text, detail);
}

void main_window_set_status(MainWindow* w, const std::string& text) {
  const guint id = gtk_statusbar_get_context_id(w->statusbar, "news");
  // Clears earlier news first, so messages do not pile up: after "a" and then "b", an empty text
  // brings back "Ready", not "a".
  gtk_statusbar_remove_all(w->statusbar, id);
  if (!text.empty()) gtk_statusbar_push(w->statusbar, id, text.c_str());
}

}  // namespace tulk::show
