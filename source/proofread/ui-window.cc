/*
 * Builds the main window's form: a table describes the actions, and setupUi turns it into QAction
 * objects, lays out the canvas and sidebar, then places the actions in menus and the toolbar. The
 * steps depend on each other, since the menus use the action pointers and retranslateUi writes to
 * widgets from all three. Texts are kept untranslated in the table and are applied only by
 * retranslateUi. Slots are connected by object name at the end, so the names given here must match
 * the slot names in the window class. Two switches later enable or disable separate groups of
 * actions.
 */
#include "proofread/ui-window.hh"

#include <QAction>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSpacerItem>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <array>

#include "guilib/range-widget.hh"
#include "fix/resources/resources.hh"
#include "proofread/canvas.hh"

namespace tulk::proofread {
namespace {

// Must equal the context written in the QT_TRANSLATE_NOOP entries below. Those macros only mark
// strings for extraction; the lookup happens in tr with this context, and a mismatch leaves the
// texts in English.
constexpr const char* kContext = "tulk::proofread::Window";

// Bits that can be combined and are tested one by one: hidden | role_unset is 6, which hides the
// action and also leaves its menu role alone.
enum action_flags : unsigned { checkable = 1, hidden = 2, role_unset = 4 };

// One row per action. The creation loop reads the name, icon, role and flags; the text loop reads
// the text, tooltip and shortcut.
struct action_def {
  // Says which field of Ui_Window receives the action, so one loop can fill them all and another
  // can find them again.
  QAction* Ui_Window::*member;
  // Becomes the object name, and so one half of the slot name: "goto_target" pairs with
  // on_goto_target_triggered.
  const char* name;
  const char* text;
  const char* tooltip;
  const char* shortcut;  // null: none
  const char* icon;      // null: no icon
  // Ignored when flags contains role_unset.
  QAction::MenuRole role;
  unsigned flags;
};

// The size is written out, so it has to change along with the rows. A row too many does not
// compile, but a row too few leaves a zeroed entry whose null member pointer the loops would then
// use. Row order has no effect on the menus, which list their actions themselves.
const std::array<action_def, 28> kActions{{
    {&Ui_Window::file_open, "file_open", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Open..."),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Open remote repository."), "Ctrl+O", "document-open-symbolic",
     QAction::NoRole, 0},
    {&Ui_Window::file_close, "file_close", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Close"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Close the current repository."), "Ctrl+W", "window-close-symbolic",
     QAction::NoRole, 0},
    {&Ui_Window::file_launch, "file_launch", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Launch..."),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Show launch dialog."), nullptr, "system-run-symbolic",
     QAction::ApplicationSpecificRole, 0},
    {&Ui_Window::file_options, "file_options", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Options"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Show the Options dialog to change various settings."), nullptr,
     "configure-symbolic", QAction::PreferencesRole, 0},
    {&Ui_Window::file_quit, "file_quit", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Quit"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Quit this application."), "Ctrl+Q", "application-exit-symbolic",
     QAction::QuitRole, 0},
    {&Ui_Window::goto_target, "goto_target", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Goto target"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Jump to the target position."), "G", "goto-target",
     QAction::NoRole, 0},
    {&Ui_Window::pick_current, "pick_current", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Pick current"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Pick the current position."), nullptr, "pick-current",
     QAction::NoRole, hidden},
    {&Ui_Window::goto_next_node, "goto_next_node", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Skip current node"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Skip current node or selected nodes."), "S", "go-next",
     QAction::NoRole, 0},
    {&Ui_Window::goto_next_cube, "goto_next_cube", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Skip current &cube"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Skip current cube."), "Shift+S", nullptr, QAction::NoRole, 0},
    {&Ui_Window::neuron_create, "neuron_create", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Create &neuron"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Create a new neuron with soma at the target position."), "Ctrl+N",
     "list-add-symbolic", QAction::NoRole, 0},
    {&Ui_Window::report_error, "report_error", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Report &error"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Report an error near the target position."), "Ctrl+E",
     "report-error", QAction::NoRole, 0},
    {&Ui_Window::reopen_error, "reopen_error", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Re&open error"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Reopen an incorrectly resolved error."), "", "reopen-error",
     QAction::NoRole, 0},
    {&Ui_Window::resolve_error, "resolve_error", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Resolve error..."),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Resolve the error at target position."), "Ctrl+R",
     "resolve-error", QAction::NoRole, 0},
    {&Ui_Window::view_refresh, "view_refresh", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Refresh"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Reload cubes, meshes, and update edges."), "F5",
     "view-refresh-symbolic", QAction::NoRole, 0},
    {&Ui_Window::view_slice, "view_slice", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Slice"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Enable slice mode."), "V, S", nullptr, QAction::NoRole, checkable},
    {&Ui_Window::view_data_only, "view_data_only", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Data only"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Show imaging data, and hide everything else."), "D", nullptr,
     QAction::NoRole, checkable},
    {&Ui_Window::view_config, "view_config", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Configure"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Change display settings."), nullptr, nullptr, QAction::NoRole, 0},
    {&Ui_Window::tracing_connect, "tracing_connect", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Connect"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window",
                       "Find a path connecting the current position and the target position."),
     "C", "tracing-connect", QAction::NoRole, 0},
    {&Ui_Window::tracing_extend, "tracing_extend", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Extend"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Extend the current edge with the putative path."), "Space",
     "tracing-extend", QAction::NoRole, 0},
    {&Ui_Window::tracing_branch, "tracing_branch", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Branch"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Create a new branch with the putative path."), "B",
     "tracing-branch", QAction::NoRole, 0},
    {&Ui_Window::tracing_end, "tracing_end", QT_TRANSLATE_NOOP("tulk::proofread::Window", "En&d"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Declare the node at the current position as finished."), "E",
     "tracing-end", QAction::NoRole, 0},
    {&Ui_Window::tracing_end_as, "tracing_end_as", QT_TRANSLATE_NOOP("tulk::proofread::Window", "End &as..."),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Declare the node at the current position as finished abnormally."),
     "Shift+E", "tracing-end-as", QAction::NoRole, 0},
    {&Ui_Window::act_rec_mark1, "act_rec_mark1", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Mark &1 ???"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Set mark NO. 1 at the target position"), "1", "tracing-mark1",
     QAction::TextHeuristicRole, hidden | role_unset},
    {&Ui_Window::act_rec_mark0, "act_rec_mark0", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Clear mark (&0) ???"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Clear the mark at the target position"), "0", "tracing-mark0",
     QAction::TextHeuristicRole, hidden | role_unset},
    {&Ui_Window::tracing_delete, "tracing_delete", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Dele&te"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Delete an edge or part of an edge."), "X", "tracing-delete",
     QAction::NoRole, 0},
    {&Ui_Window::tracing_examine, "tracing_examine", QT_TRANSLATE_NOOP("tulk::proofread::Window", "Exa&mined"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Mark the edge as examined."), "W", "tracing-examine",
     QAction::NoRole, 0},
    {&Ui_Window::help_manual, "help_manual", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&Manual"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Show manual for this application."), "F1",
     "help-contents-symbolic", QAction::NoRole, 0},
    {&Ui_Window::help_about, "help_about", QT_TRANSLATE_NOOP("tulk::proofread::Window", "&About"),
     QT_TRANSLATE_NOOP("tulk::proofread::Window", "Show application information."), nullptr, "help-about-symbolic",
     QAction::AboutRole, 0},
}};

// Safe to call again after a language change, because it starts from the source text each time and
// not from a text already translated.
QString tr(const char* text) { return QCoreApplication::translate(kContext, text); }

QIcon theme_icon(const char* name) { return tulk::fix::theme_icon(QString::fromLatin1(name)); }

// A nullptr in the list stands for a separator. QWidget has no addSeparator, so the target is cast
// to QMenu first and then to QToolBar; for another kind of widget the nullptr is skipped. For
// example, {view_refresh, nullptr, tracing_connect} gives two entries with a divider between them.
void add_all(QWidget* to, std::initializer_list<QAction*> actions) {
  for (QAction* a : actions) {
    if (a)
      to->addAction(a);
    else if (auto* m = qobject_cast<QMenu*>(to))
      m->addSeparator();
    else if (auto* t = qobject_cast<QToolBar*>(to))
      t->addSeparator();
  }
}

}  // namespace

// Creates one action per table row and stores it in its field. Text, tooltip and shortcut stay
// empty until retranslateUi. This must precede create_menus, which copies the pointers out of the
// fields while building its lists.
void Ui_Window::create_actions(QMainWindow* window) {
  for (const action_def& d : kActions) {
    auto* a = new QAction(window);  // Qt parent ownership
    a->setObjectName(QString::fromLatin1(d.name));
    if (d.flags & checkable) a->setCheckable(true);
    if (d.icon) a->setIcon(theme_icon(d.icon));
    // On macOS, Qt uses the role to move entries such as Quit or Preferences into the application
    // menu, and NoRole keeps an action where it was put. Skipping the call leaves QAction's
    // default, TextHeuristicRole, which judges by the text.
    if (!(d.flags & role_unset)) a->setMenuRole(d.role);
    // A hidden action is still added to its menu and takes no space there until it is made
    // visible.
    if (d.flags & hidden) a->setVisible(false);
    // The dot binds tighter than ->*, so this reads as this->*(d.member) and needs no parentheses.
    this->*d.member = a;
  }
}

// Puts the canvas on the left and the sidebar on the right of a splitter, then fills the sidebar
// from top to bottom. Label texts come later from retranslateUi.
void Ui_Window::create_widgets(QMainWindow* window) {
  splitter = new QSplitter(window);
  splitter->setObjectName(QStringLiteral("splitter"));
  splitter->setOrientation(Qt::Horizontal);
  // Keeps either pane from being dragged shut; each stops at its minimum width, 480 for the canvas
  // and 160 for the sidebar.
  splitter->setChildrenCollapsible(false);
  splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  canvas = new Canvas(splitter);
  canvas->setObjectName(QStringLiteral("canvas"));
  QSizePolicy cp(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Horizontal stretch 1 here against 0 for the sidebar gives the extra width to the canvas when
  // the window grows.
  cp.setHorizontalStretch(1);
  cp.setVerticalStretch(1);
  canvas->setSizePolicy(cp);
  canvas->setMinimumSize(480, 360);
  // Makes the canvas emit customContextMenuRequested on a right click in place of opening a menu
  // by itself.
  canvas->setContextMenuPolicy(Qt::CustomContextMenu);
  splitter->addWidget(canvas);

  sidebar = new QWidget(splitter);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
  sp.setHorizontalStretch(0);
  sp.setVerticalStretch(1);
  sidebar->setSizePolicy(sp);
  sidebar->setMinimumWidth(160);
  splitter->addWidget(sidebar);

  verticalLayout = new QVBoxLayout(sidebar);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  // Each call appends to the layout at once, so the order of the calls is the order on screen. It
  // uses the sidebar and verticalLayout fields, which must both be set before the first call.
  auto label_in = [this](const char* name) {
    auto* l = new QLabel(sidebar);
    l->setObjectName(QString::fromLatin1(name));
    verticalLayout->addWidget(l);
    return l;
  };
  label_3 = label_in("label_3");
  xfunc_slave = new range_widget_slave(sidebar);
  xfunc_slave->setObjectName(QStringLiteral("xfunc_slave"));
  xfunc_slave->setMinimumSize(16, 16);
  verticalLayout->addWidget(xfunc_slave);
  line = new QFrame(sidebar);
  line->setObjectName(QStringLiteral("line"));
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  verticalLayout->addWidget(line);
  label = label_in("label");
  cur_node = label_in("cur_node");
  label_4 = label_in("label_4");
  tgt_node = label_in("tgt_node");
  // Takes up the free height, which holds the mode label at the bottom of the sidebar.
  verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  mode = label_in("mode");
  // Needed for the & in these labels to act as a shortcut mark; a label without a buddy would show
  // it literally.
  label_3->setBuddy(xfunc_slave);
  label->setBuddy(cur_node);
  label_4->setBuddy(tgt_node);
  // The window takes ownership of the splitter, and with it the canvas and sidebar.
  window->setCentralWidget(splitter);
}

// Creates the bars and empty menus first, then fills them from the action fields, so
// create_actions must have run.
void Ui_Window::create_menus(QMainWindow* window) {
  menubar = new QMenuBar(window);
  menubar->setObjectName(QStringLiteral("menubar"));
  // Menus are children of menubar, which therefore has to exist before the first call. Titles are
  // set in retranslateUi.
  auto menu = [this](const char* name) {
    auto* m = new QMenu(menubar);
    m->setObjectName(QString::fromLatin1(name));
    return m;
  };
  menu_file = menu("menu_file");
  menu_edit = menu("menu_edit");
  menu_tracing = menu("menu_tracing");
  menu_view = menu("menu_view");
  menu_help = menu("menu_help");
  window->setMenuBar(menubar);
  statusbar = new QStatusBar(window);
  statusbar->setObjectName(QStringLiteral("statusbar"));
  window->setStatusBar(statusbar);
  toolbar = new QToolBar(window);
  toolbar->setObjectName(QStringLiteral("toolbar"));
  window->addToolBar(Qt::TopToolBarArea, toolbar);

  // The order of this list is the order of the menus in the bar.
  for (QMenu* m : {menu_file, menu_edit, menu_tracing, menu_view, menu_help}) menubar->addAction(m->menuAction());
  add_all(menu_file, {file_open, file_close, nullptr, file_launch, file_options, file_quit});
  add_all(menu_edit, {goto_target, pick_current, nullptr, goto_next_node, goto_next_cube, nullptr, neuron_create,
                      nullptr, report_error, reopen_error, resolve_error});
  add_all(menu_tracing, {tracing_connect, nullptr, tracing_extend, tracing_branch, nullptr, tracing_end,
                         tracing_end_as, nullptr, act_rec_mark1, act_rec_mark0, nullptr, tracing_delete, nullptr,
                         tracing_examine});
  add_all(menu_view, {view_refresh, view_slice, view_data_only, nullptr, view_config});
  add_all(menu_help, {help_manual, help_about});
  // These are the same QAction objects as in the menus, so enabling, disabling or retitling one
  // changes both places.
  add_all(toolbar, {view_refresh, nullptr, tracing_connect, tracing_extend, tracing_branch, tracing_end});
}

void Ui_Window::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("tulk__proofread__Window"));
  window->resize(800, 600);
  // Runs before create_actions because that step already looks the icons up.
  fix::init_resources();  // the toolbar's icons
  create_actions(window);
  create_widgets(window);
  create_menus(window);
  // Tab order can only be set between existing widgets, hence after both the canvas and the menu
  // bar are made.
  QWidget::setTabOrder(menubar, canvas);
  retranslateUi(window);
  // Comes last so that every named child exists. A name that no longer matches its slot is not a
  // compile error; the action simply does nothing when triggered.
  QMetaObject::connectSlotsByName(window);
}

// Needs every field filled by the three create steps. A later call also blanks cur_node, tgt_node
// and mode, and the node labels then stay empty until the position or target is set again.
void Ui_Window::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(tr("Proofread"));
  for (const action_def& d : kActions) {
    QAction* a = this->*d.member;
    a->setText(tr(d.text));
    a->setToolTip(tr(d.tooltip));
    // Shortcuts go through translation too, so a language can choose other keys. A comma separates
    // successive key presses: "V, S" means V and then S. Rows with a null shortcut are left
    // without one.
    if (d.shortcut) a->setShortcut(QKeySequence(tr(d.shortcut)));
  }
  label_3->setText(tr("&Contrast:"));
  xfunc_slave->setToolTip(tr("Adjust contrast."));
  label->setText(tr("Current &node:"));
  cur_node->setText(QString());
  label_4->setText(tr("&Target node:"));
  tgt_node->setText(QString());
  mode->setText(QString());
  menu_file->setTitle(tr("&File"));
  menu_edit->setTitle(tr("&Edit"));
  menu_tracing->setTitle(tr("&Tracing"));
  menu_view->setTitle(tr("&View"));
  menu_help->setTitle(tr("&Help"));
  // Qt shows this title in the main window's popup list of toolbars, not on the bar itself.
  toolbar->setWindowTitle(tr("Tool Bar"));
}

// Shares no action with set_proofread_enabled, so the two can be called in either order without
// undoing each other. Actions in neither list, such as goto_target and goto_next_node, are not
// affected by these switches.
void Ui_Window::set_edit_enabled(bool on) {
  for (QAction* a : {goto_next_cube, neuron_create, resolve_error, tracing_connect, tracing_extend, tracing_branch,
                     tracing_delete})
    a->setEnabled(on);
}

// Covers tracing_end, which sits on the toolbar beside actions from the other group, so part of
// the toolbar can be grey while the rest is active. Enabling the two mark actions does not make
// them visible.
void Ui_Window::set_proofread_enabled(bool on) {
  for (QAction* a :
       {report_error, reopen_error, tracing_end, tracing_end_as, act_rec_mark1, act_rec_mark0, tracing_examine})
    a->setEnabled(on);
}

}  // namespace tulk::proofread
