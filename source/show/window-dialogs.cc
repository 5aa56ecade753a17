#include "show/window-dialogs.hh"

#include "show/app-ids.hh"

namespace tulk::show {
namespace {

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

void show_warning_box(GtkWindow* parent, const char* text, const std::string& detail) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE,
                                          "%s", text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", detail.c_str());
  join_parent(GTK_WINDOW(box), parent);
  gtk_window_present(GTK_WINDOW(box));
}

void show_script_result(GtkWindow* parent, bool failed, const std::string& markup) {
  GtkWidget* box = GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "use-header-bar", TRUE, "message-type",
                                           failed ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, "buttons",
                                           GTK_BUTTONS_CLOSE, nullptr));
  gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(box), markup.c_str());
  join_parent(GTK_WINDOW(box), parent);
  gtk_window_present(GTK_WINDOW(box));
}

}  // namespace tulk::show
