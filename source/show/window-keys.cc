#include "show/window-keys.hh"

#include "show/gobject-ref.hh"

namespace tulk::show {
namespace {

// The action name travels as the closure's data; the window is the
// object the group is attached to.
gboolean activate_action(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer action) {
  g_action_group_activate_action(G_ACTION_GROUP(acceleratable), static_cast<const char*>(action), nullptr);
  return TRUE;
}

void connect_key(GtkAccelGroup* group, guint key, const char* action) {
  GClosure* closure = g_cclosure_new(G_CALLBACK(activate_action), const_cast<char*>(action), nullptr);
  gtk_accel_group_connect(group, key, GdkModifierType(0), GTK_ACCEL_VISIBLE, closure);
}

}  // namespace

void install_key_actions(GtkWindow* window) {
  gtk::ref_base2<GtkAccelGroup> group(gtk_accel_group_new());
  connect_key(group.get(), GDK_KEY_e, "hide-graph");
  connect_key(group.get(), GDK_KEY_r, "load-image");
  gtk_window_add_accel_group(window, group.get());
}

}  // namespace tulk::show
