/*
 * Sets up the application's actions, shortcuts and style at startup, then turns a command line
 * into a session and its window. The actions receive the application as user data, which is how
 * quit_app finds the windows to close. The parsed arguments move into the session, and the
 * handler's return value is the exit status of that command line.
 */
#include "show/application.hh"

#include <iostream>
#include <memory>

#include "corelib/cli-run.hh"
#include "corelib/print.hh"
#include "show/app-ids.hh"
#include "show/context.hh"
#include "show/gobject-ref.hh"
#include "show/main-window.hh"
#include "show/options.hh"
#include "show/session.hh"

extern "C" GResource* show_get_resource();

namespace tulk::show {
namespace {

void show_inspector(GSimpleAction*, GVariant*, gpointer) { gtk_window_set_interactive_debugging(TRUE); }

// Every window through its normal close path; the run ends with the last.
// Closing happens in idle steps, in the order asked: dialogs go first,
// since a window under a modal dialog ignores its close request.
void quit_app(GSimpleAction*, GVariant*, gpointer app) {
  // GTK owns the list and changes it as windows go away, so the loops walk a copy; freeing the
  // copy leaves the windows themselves alone.
  GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(app)));
  // Two passes over the same list: with a main window A and a dialog D transient for A, D is asked
  // first and A second, whatever their order in the list.
  for (const bool dialogs : {true, false})
    for (GList* w = windows; w; w = w->next)
      if ((gtk_window_get_transient_for(GTK_WINDOW(w->data)) != nullptr) == dialogs) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
}

const GActionEntry kAppActions[] = {
    {"inspector", show_inspector, nullptr, nullptr, nullptr, {}},
    {"quit", quit_app, nullptr, nullptr, nullptr, {}},
};

void set_accel(GtkApplication* app, const char* action, const char* accel) {
  // GTK reads the array up to the null entry; the call replaces the accelerators the action had
  // before.
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, action, accels);
}

void load_style() {
  gtk::ref_base2<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_resource(css.get(), RESOURCE_PREFIX "/style.css");
  // The screen keeps its own reference to the provider, so the style stays after css goes out of
  // scope.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

struct strv_free {
  // The argument vector is a copy owned by the caller; g_strfreev frees the strings as well as the
  // array.
  void operator()(gchar** v) const noexcept { g_strfreev(v); }
};

}  // namespace

GResource* resources() { return show_get_resource(); }

void on_startup(GApplication* app, gpointer) {
  print("startup");
  g_action_map_add_action_entries(G_ACTION_MAP(app), kAppActions, G_N_ELEMENTS(kAppActions), app);
  GtkApplication* gapp = GTK_APPLICATION(app);
  set_accel(gapp, "app.inspector", "<Primary>i");
  set_accel(gapp, "win.show-about-dialog", "F1");
  set_accel(gapp, "win.close", "<Primary>w");
  set_accel(gapp, "app.quit", "<Primary>q");
  if (resources()) load_style();
  gtk_window_set_default_icon_name(APP_ID);
}

int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, Context* ctx) {
  int argc = 0;
  const std::unique_ptr<gchar*, strv_free> argv(g_application_command_line_get_arguments(cmdline, &argc));
  const char* prog = argc > 0 ? argv.get()[0] : "tulk-show";
  print("on_cli: ", argc, " ", prog);
  return run_cli(prog, [&] {
    SessionArgs args;
    // False means the request is already answered, so the run ends with 0 before a session or
    // window is made.
    if (!parse_command_line(argc, argv.get(), args, std::cout)) return 0;
    auto session = std::make_shared<Session>(*ctx, std::move(args));
    MainWindow* window = session->create_window(GTK_APPLICATION(app));
    gtk_window_present(GTK_WINDOW(window));
    return 0;
  });
}

}  // namespace tulk::show
