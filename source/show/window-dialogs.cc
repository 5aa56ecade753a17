/*
 * Builds the GTK dialogs and shortens script text for them. Each show function creates its widget,
 * has join_parent() tie it to the parent window, then presents it and returns without waiting for
 * an answer. shown_part() returns plain text while show_script_result() expects markup, so a
 * caller that puts the one into the other must escape it in between.
 */
#include "show/window-dialogs.hh"

#include "show/app-ids.hh"

namespace tulk::show {
namespace {

// The response handler destroys the dialog, so nothing may keep using its pointer once it is on
// screen. The application is passed on only when the parent has one.
void join_parent(GtkWindow* dialog, GtkWindow* parent) {
  gtk_window_set_transient_for(dialog, parent);
  gtk_window_set_modal(dialog, TRUE);
  gtk_window_set_destroy_with_parent(dialog, TRUE);
  if (GtkApplication* app = gtk_window_get_application(parent)) gtk_window_set_application(dialog, app);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
}

}  // namespace

void show_about_dialog(GtkWindow* parent) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(d, "Tulk");
  gtk_about_dialog_set_comments(d, "Viewer of neuron reconstructions and their differences.");
  gtk_about_dialog_set_version(d, TULK_VERSION);
  gtk_about_dialog_set_logo_icon_name(d, APP_ID);
  gtk_window_set_title(GTK_WINDOW(about), "About Tulk");
  join_parent(GTK_WINDOW(about), parent);
  gtk_window_present(GTK_WINDOW(about));
}

// Both texts go through "%s", so a percent sign in them is shown as it stands.
void show_warning_box(GtkWindow* parent, const char* text, const std::string& detail) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE,
                                          "%s", text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", detail.c_str());
  join_parent(GTK_WINDOW(box), parent);
  gtk_window_present(GTK_WINDOW(box));
}

// What a message box can show of a script's text: valid UTF-8 (bytes that
// are not become U+FFFD) and at most 40 lines of 4000 bytes in all, since
// laying out megabytes would hold the GUI thread for minutes.
std::string shown_part(const std::string& text) {
  constexpr std::size_t max_bytes = 4000, max_lines = 40;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  std::size_t end = 0, lines = 0;
  // A line counts once its line feed is passed, so the cut for too many lines falls just behind
  // the fortieth line feed.
  while (end < out.size() && end < max_bytes && lines < max_lines)
    if (out[end++] == '\n') ++lines;
  if (end == out.size()) return out;
  // Not inside a character.
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
  // Counted in the repaired text and before the newline below is added: 5000 ASCII characters on
  // one line keep 4000 and report 1000 more.
  const std::size_t rest = out.size() - end;
  out.resize(end);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + "... (" + std::to_string(rest) + " more bytes)";
}

void show_script_result(GtkWindow* parent, bool failed, const std::string& markup) {
  // Built with g_object_new because use-header-bar can be set only at construction and
  // gtk_message_dialog_new has no argument for it.
  GtkWidget* box = GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "use-header-bar", TRUE, "message-type",
                                           failed ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, "buttons",
                                           GTK_BUTTONS_CLOSE, nullptr));
  gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(box), markup.c_str());
  join_parent(GTK_WINDOW(box), parent);
  gtk_window_present(GTK_WINDOW(box));
}

}  // namespace tulk::show
