/*
 * Carries the window size from one run to the next through GSettings. restore() opens the settings
 * and keeps them for save(), so a save() without a successful restore() before it writes nothing.
 */
#include "show/window-size.hh"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include "corelib/print.hh"
#include "show/app-ids.hh"

namespace tulk::show {
namespace {

constexpr const char* kKey = "window-size";

}  // namespace

void WindowSize::restore(GtkWindow* window) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, APP_ID, TRUE) : nullptr;
  if (!schema) return;
  GSettingsBackend* backend = g_settings_backend_get_default();
  g_assert(backend && "backend");
  // The settings object holds its own references to schema and backend, so the local ones are
  // released right after.
  _settings = gtk::ref_base2<GSettings>(g_settings_new_full(schema, backend, nullptr));
  g_object_unref(backend);
  g_settings_schema_unref(schema);
  gint w = 0, h = 0;
  g_settings_get(_settings.get(), kKey, "(ii)", &w, &h);
  print("window-size: ", w, ",", h);
  if (w > 0 && h > 0) gtk_window_set_default_size(window, w, h);
}

void WindowSize::save() {
  // A window closed before it was ever shown has no size to keep.
  if (!_settings || _width <= 0 || _height <= 0) return;
  g_settings_set(_settings.get(), kKey, "(ii)", _width, _height);
  // The write may still be queued; waiting here keeps it from being lost if the process exits
  // next.
  g_settings_sync();
}

}  // namespace tulk::show
