// The real window over a recording session: the form, every action and
// dialog with the session operation it reaches, the adapter's effects on
// the widgets, the boxes and the neuron list's selection.
#include "gui-test.hh"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTest>

#include <memory>
#include <set>

#include "fix/canvas.hh"
#include "fix/editing-dialogs.hh"
#include "fix/error-state-dialog.hh"
#include "guilib/exit-status.hh"
#include "fix/neuron-list.hh"
#include "fix/window-adapter.hh"
#include "fix/window.hh"
#include "guilib/application.hh"
#include "guilib/login-dialog.hh"
#include "guilib/password-dialog.hh"
#include "guilib/range-widget.hh"
#include "load-testing.hh"
#include "recording-session.hh"
#include "window-fixture.hh"

using fix_window_testing::recording_session;
using tulk::fix::Window;
using tulk_gui_test::child;

namespace {

using fixture = fix_window_testing::window_fixture;

using adapter = fix_window_testing::window_adapter;

// Searches all descendants of the window and skips hidden ones, such as a dialog that was
// dismissed but not yet deleted. With several visible the last one found wins; with none the
// result is null, so callers that expect no dialog can test for that.
template <class D>
D* shown(Window& w) {
  D* d = nullptr;
  for (D* c : w.findChildren<D*>())
    if (c->isVisible()) d = c;
  return d;
}

// Roots r..: one neuron per name, each a two-node chain.
void fill_list(tulk::fix::NeuronList& list, tulk::edge_model& m, const std::vector<std::string>& names) {
  // Node ids step by ten, so the names a, b, b2 get the roots 10, 20 and 30 in rows 0, 1 and 2.
  // The expected select_node calls below rest on these numbers.
  std::uint32_t n = 10;
  for (const auto& name : names) {
    // Each neuron gets its own updater: load, apply, then pass the same updater to the list. A
    // failed QVERIFY leaves only this helper, not the calling test, which would go on with a
    // shorter list.
    tulk::edge_model::updater up(m);
    QVERIFY(m.load<tulk::add_edge_>(n, load_testing::edge{{}, {}, {{0.0, double(n), 0.0, 1.0, 2}, {1.0, double(n), 0.0, 1.0, 2}}}));
    // The root property is what makes the chain a neuron with a name; a later test removes alpha
    // from the list by deleting just this property.
    QVERIFY(m.load<tulk::add_prop_>(0, load_testing::prop{{n, 0}, {}, "root=" + name}));
    QVERIFY(up.apply());
    list.update(up);
    n += 10;
  }
}

}  // namespace

// Each slot builds a fresh fixture and compares the session's record as text: a call is its name
// and arguments joined by "|", and calls are joined by "; ". take() also empties the record, so
// each comparison covers only what happened since the previous one.
class window_slots_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test runs this before each slot and each data row. Without it the 12.5 stored by the length
  // box test would still be there when a later test expects the default of 30.
  void init() { QSettings().clear(); }

  void the_form_has_its_names_texts_and_keys() {
    fixture f;
    QCOMPARE(f.w->objectName(), QStringLiteral("tulk__fix__Window"));
    QCOMPARE(f.w->size(), QSize(800, 600));
    QCOMPARE(f.w->windowTitle(), QStringLiteral("Fix"));
    // Counts direct children only, because menus and other widgets own actions of their own.
    // Adding an action to the window means changing this number.
    QCOMPARE(f.w->findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly).size(), 44);
    // An empty key means the action must have no shortcut. "G, G" and "V, Q" are two keys pressed
    // one after the other, not together.
    const std::pair<const char*, const char*> keys[] = {
        {"view_refresh", "F5"},          {"file_launch", ""},          {"select_noise", "Ctrl+Shift+S"},
        {"neuron_create", "Ctrl+Shift+N"}, {"goto_target", "G, G"},    {"tracing_extend", "Space"},
        {"tracing_end_as", "Shift+E"},   {"help_about", "Shift+F1"},   {"view_quality", "V, Q"},
    };
    for (const auto& [name, key] : keys) QCOMPARE(f.action(name)->shortcut().toString(), QString(key));
    QCOMPARE(f.action("file_quit")->menuRole(), QAction::QuitRole);
    QVERIFY(!f.action("act_rec_mark1")->isVisible());
    QVERIFY(f.action("view_global")->isChecked());
    // One menu or label per mnemonic letter of the bar and the sidebar.
    std::multiset<QChar> letters;
    QStringList titles;
    for (QAction* m : child<QMenuBar>(*f.w, "menubar")->actions()) titles << m->text();
    QCOMPARE(titles, (QStringList{"&File", "&Edit", "&Neuron", "&Tracing", "&View", "T&ools", "&Help"}));
    QWidget* sidebar = child<QWidget>(*f.w, "sidebar");
    titles << child<QLabel>(*sidebar, "label_32")->text() << child<QLabel>(*sidebar, "label_3")->text();
    // Takes the letter after the "&" in lower case, so "T&ools" gives o and "&Tracing" gives t. A
    // second title with the same letter would make Alt plus that letter ambiguous.
    for (const QString& t : titles) letters.insert(t.at(t.indexOf('&') + 1).toLower());
    // The count must be exactly 1, so 0 fails as well. No menu title gives u, hence one of the two
    // sidebar labels has to.
    for (QChar c : {QChar('t'), QChar('o'), QChar('n'), QChar('u')})
      QVERIFY2(letters.count(c) == 1, qPrintable(titles.join(' ') + " twice: " + c));
    // The view menu lists orphans before raised nodes.
    QStringList view;
    for (QAction* a : child<QMenu>(*f.w, "menu_view")->actions()) view << a->objectName();
    // The orphan entry must stand directly before the raised one. Were both absent, 0 would be
    // compared with -1 and the check would fail.
    QVERIFY(view.indexOf("view_hl_orphan") + 1 == view.indexOf("view_hl_raised"));
  }

  void actions_reach_the_session_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("call");
    // An empty call means the action must send nothing to the session. The toggles start
    // unchecked, so their first trigger reports 1. view_closeup and view_mixed differ on screen
    // only: both send the same call.
    const char* rows[][2] = {
        {"goto_target", "goto_target"},
        {"pick_current", ""},
        {"next_error", "goto_next_error"},
        {"clear_state", "clear_end_state"},
        {"raise_node", "raise_node"},
        {"neuron_remove", "remove_neuron"},
        {"view_refresh", "view_refresh"},
        {"view_hl_loop", "highlight_loop"},
        {"view_hl_upstream", "highlight_neuron|-1"},
        {"view_hl_downstream", "highlight_neuron|1"},
        {"view_hl_neuron", "highlight_neuron|0"},
        {"view_hl_raised", "highlight_raised"},
        {"view_hl_orphan", "highlight_orphan"},
        {"view_hl_reset", "highlight_reset"},
        {"tracing_connect", "tracing_connect"},
        {"tracing_extend", "tracing_extend"},
        {"tracing_branch", "tracing_branch"},
        {"tracing_end", "tracing_end"},
        {"tracing_delete", "tracing_delete"},
        {"tracing_examine", "tracing_examine"},
        {"view_slice", "toggle_slice|1"},
        {"view_data_only", "toggle_data_only|1"},
        {"view_closeup", "activate_closeup_view"},
        {"view_mixed", "activate_closeup_view"},
        {"help_manual", ""},
    };
    for (const auto& r : rows) QTest::newRow(r[0]) << QString(r[0]) << QString(r[1]);
  }
  void actions_reach_the_session() {
    QFETCH(QString, action);
    QFETCH(QString, call);
    fixture f;
    // A disabled action ignores trigger(), so a row that expects a call also shows that its action
    // is enabled in a fresh window, even before any login.
    f.action(action.toLatin1().constData())->trigger();
    QCOMPARE(QString::fromStdString(f.session->take()), call);
  }

  void keys_reach_one_action_each_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("call");
    QTest::newRow("F5") << "F5" << "view_refresh";
    QTest::newRow("Space") << "Space" << "tracing_extend";
    QTest::newRow("C") << "C" << "tracing_connect";
    // The C that completes this sequence must not also fire the plain C shortcut, which would send
    // tracing_connect.
    QTest::newRow("G, C picks nothing") << "G, C" << "";
    QTest::newRow("G, G") << "G, G" << "goto_target";
    QTest::newRow("H, U") << "H, U" << "highlight_neuron|-1";
    // Qt switches off the shortcut of an action that is not visible, so this key must reach
    // nothing.
    QTest::newRow("1 is hidden") << "1" << "";
    QTest::newRow("E") << "E" << "tracing_end";
    QTest::newRow("X, X") << "X, X" << "tracing_delete";
    QTest::newRow("W") << "W" << "tracing_examine";
  }
  void keys_reach_one_action_each() {
    QFETCH(QString, keys);
    QFETCH(QString, call);
    fixture f;
    // Shortcuts fire only in the active window, so the test shows it, activates it and waits
    // before it sends a key.
    f.w->show();
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    // Drops whatever showing the window may have sent, so that only the keys' own calls are
    // compared.
    f.session->take();
    const QKeySequence seq(keys);
    // An entry of the sequence packs key and modifiers into one value, which the masks split
    // again. "H, U" is sent as two clicks, H and then U, as a user would type it.
    for (int i = 0; i < seq.count(); ++i)
      QTest::keyClick(f.w, Qt::Key(seq[i] & ~Qt::KeyboardModifierMask),
                      Qt::KeyboardModifiers(seq[i] & Qt::KeyboardModifierMask));
    QCOMPARE(QString::fromStdString(f.session->take()), call);
  }

  void key_dialogs_open_by_their_shortcuts() {
    fixture f;
    f.w->show();
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    f.session->take();
    QTest::keyClick(f.w, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(shown<tulk::fix::CreateNeuronDialog>(*f.w));
    // Each dialog is dismissed before the next key. An open window-modal dialog would keep the
    // following shortcut from reaching the window.
    shown<tulk::fix::CreateNeuronDialog>(*f.w)->reject();
    QTest::keyClick(f.w, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(shown<QInputDialog>(*f.w)->labelText(), QStringLiteral("Format: MAX_NUM_NODES MAX_LENGTH"));
    shown<QInputDialog>(*f.w)->reject();
    QTest::keyClick(f.w, Qt::Key_E, Qt::ShiftModifier);
    QVERIFY(shown<tulk::fix::EndAsDialog>(*f.w));
    shown<tulk::fix::EndAsDialog>(*f.w)->reject();
    QTest::keyClick(f.w, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY(child<QWidget>(*f.w, "tulk__fix__PropertyDialog")->isVisible());
    // Opening these dialogs and cancelling them must not send a single call.
    QCOMPARE(QString::fromStdString(f.session->take()), QString());
  }

  void view_dialog_slots_reach_the_session() {
    fixture f;
    f.action("view_channels")->trigger();
    QVERIFY(child<QWidget>(*f.w, "tulk__fix__ChannelsDialog")->isVisible());
    f.action("view_quality")->trigger();
    QVERIFY(child<QWidget>(*f.w, "tulk__fix__QualityDialog")->isVisible());
    child<QDialogButtonBox>(*f.w, "quality_button_box")->button(QDialogButtonBox::Close)->click();
    QVERIFY(!child<QWidget>(*f.w, "tulk__fix__QualityDialog")->isVisible());
    // Close leaves the settings alone; only Save writes them, as the quality test below shows.
    QVERIFY(!QSettings().contains("fix/scale-factor"));
    f.action("file_props")->trigger();
    QVERIFY(child<QWidget>(*f.w, "tulk__fix__PropertyDialog")->isVisible());
    child<QSlider>(*f.w, "shown_slices")->setValue(20);
    // The signal is emitted by hand in place of a mouse drag. The values are exact binary
    // fractions, so they print as 0.25 and 0.5 in the record.
    emit child<tulk::range_widget>(*f.w, "xfunc_closeup")->changed(0.25, 0.5);
    emit child<tulk::range_widget>(*f.w, "xfunc_global")->changed(0, 1);
    adapter a(f.w);
    {
      // The object that fills the combo lives only inside these braces and is gone before the
      // selection changes. Neither add() appears among the expected calls.
      auto c = a.combo(1);
      c.add("Disabled", 0, false);
      // The number is the channel's code, which is what the session receives, not the row: "B"
      // sits at index 1 but is reported as 2. The last argument makes it the current entry.
      c.add("B", 2, true);
    }
    // "B" is current already, so the index has to go to 0 first. Setting 1 straight away would
    // change nothing and emit no signal.
    child<QComboBox>(*f.w, "select_closeup")->setCurrentIndex(0);
    child<QComboBox>(*f.w, "select_closeup")->setCurrentIndex(1);
    QCOMPARE(QString::fromStdString(f.session->take()),
             QString("change_shown_slices|20; xfunc_closeup_changed|0.25|0.5; xfunc_global_changed|0|1; "
                     "select_closeup_changed|0; select_closeup_changed|2"));
    QVERIFY(child<tulk::range_widget>(*f.w, "xfunc_closeup")->isEnabled());
    f.action("file_close")->trigger();
    // The window may be deleted a little later, through the event loop, hence the wait. The
    // fixture then deletes a null pointer, which is allowed.
    QTRY_VERIFY(f.w.isNull());
  }

  void context_menus_pop_up_their_actions() {
    fixture f;
    f.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.w));
    struct row {
      const char* source;
      const char* title;
      QStringList entries;
    };
    // The empty names are the separators, which are actions without an object name. The comparison
    // therefore fixes the grouping of each menu as well as its order.
    const row rows[] = {
        {"canvas", "&Canvas",
         {"goto_target", "pick_current", "goto_position", "", "neuron_create", "", "resolve_error", "", "raise_node"}},
        {"list_view", "&Neuron", {"neuron_create", "neuron_rename", "neuron_remove"}},
    };
    for (const auto& r : rows) {
      emit child<QWidget>(*f.w, r.source)->customContextMenuRequested(QPoint(5, 5));
      QMenu* menu = nullptr;
      QTRY_VERIFY((menu = shown<QMenu>(*f.w)) != nullptr);
      QCOMPARE(menu->title(), QString(r.title));
      QStringList names;
      for (QAction* a : menu->actions()) names << a->objectName();
      QCOMPARE(names, r.entries);
      // Hidden before the next round; otherwise shown() could find this menu again instead of the
      // one for the next row.
      menu->hide();
    }
  }

  void about_opens_a_dialog_and_calls_nothing() {
    fixture f;
    const auto before = QApplication::topLevelWidgets().size();
    f.action("help_about")->trigger();
    // The dialog is recognised only by the growing number of top-level widgets, so the count is
    // taken before the trigger.
    QTRY_VERIFY(QApplication::topLevelWidgets().size() > before);
    QCOMPARE(QString::fromStdString(f.session->take()), QString());
  }

  void the_view_group_calls_only_for_the_checked_view() {
    fixture f;
    // Switching views toggles two actions, the one left and the one entered. If both called the
    // session, the two triggers would leave four entries in the record rather than two.
    f.action("view_closeup")->trigger();
    QVERIFY(!f.action("view_global")->isChecked());
    f.action("view_global")->trigger();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("activate_closeup_view; activate_global_view"));
    // The slice view lies outside that group: a second trigger switches it off again and must be
    // reported as 0.
    f.action("view_slice")->trigger();
    f.action("view_slice")->trigger();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("toggle_slice|1; toggle_slice|0"));
  }

  void input_boxes_pass_trimmed_text_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("call");
    QTest::newRow("goto") << "goto_position" << "Eg. @NODE_ID or (X,Y,Z)" << "  @12  " << "goto_position|@12";
    // An accepted empty text is still sent, with an empty argument. Only cancelling sends nothing.
    QTest::newRow("goto empty") << "goto_position" << "Eg. @NODE_ID or (X,Y,Z)" << "" << "goto_position|";
    // Only the ends are trimmed, here a space and a tab. The space between the two numbers has to
    // survive, since it separates them.
    QTest::newRow("noise") << "select_noise" << "Format: MAX_NUM_NODES MAX_LENGTH" << " 3 4.5\t"
                           << "select_noise|3 4.5";
  }
  void input_boxes_pass_trimmed_text() {
    QFETCH(QString, action);
    QFETCH(QString, label);
    QFETCH(QString, typed);
    QFETCH(QString, call);
    fixture f;
    f.action(action.toLatin1().constData())->trigger();
    // trigger() has returned with the box still open, so the handler must not wait for the answer
    // in a loop of its own. If it did, the test could never fill in the box.
    auto* box = shown<QInputDialog>(*f.w);
    QVERIFY(box);
    QCOMPARE(box->labelText(), label);
    QCOMPARE(box->windowModality(), Qt::WindowModal);
    box->setTextValue(typed);
    box->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), call);
    // Cancelled: nothing.
    f.action(action.toLatin1().constData())->trigger();
    shown<QInputDialog>(*f.w)->reject();
    QCOMPARE(QString::fromStdString(f.session->take()), QString());
  }

  void the_length_box_opens_at_the_stored_length_and_stores_it() {
    fixture f;
    f.action("autosel_length")->trigger();
    auto* box = shown<QInputDialog>(*f.w);
    // init() cleared the settings, so the box starts at the default of 30. After the first accept
    // it has to open at the stored 12.5 instead.
    QCOMPARE(box->doubleValue(), 30.0);
    box->setDoubleValue(12.5);
    box->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("set_autosel_len|12.5"));
    QCOMPARE(QSettings().value("fix/autosel-length").toDouble(), 12.5);
    f.action("autosel_length")->trigger();
    box = shown<QInputDialog>(*f.w);
    QCOMPARE(box->doubleValue(), 12.5);
    box->setDoubleValue(150);  // beyond the box's range
    QCOMPARE(box->doubleValue(), 100.0);
    box->setDoubleValue(12.5);
    box->accept();
    QCOMPARE(QSettings().value("fix/autosel-length").toDouble(), 12.5);
    // A new window hands the stored length to its session.
    fixture g;
    Q_UNUSED(g);
  }

  void error_state_dialogs_pass_the_row_state() {
    fixture f;
    f.action("resolve_error")->trigger();
    auto* d = shown<tulk::ErrorStateDialog>(*f.w);
    QCOMPARE(d->windowTitle(), QStringLiteral("Change error state"));
    QListWidget* list = d->form().list;
    QCOMPARE(list->count(), 6);
    QCOMPARE(list->item(3)->text(), QStringLiteral("Won't fix"));
    QCOMPARE(list->item(5)->toolTip(), QStringLiteral("The error is deferred; need more information to resolve."));
    // Row 0 stands for the empty state. Accepting it still sends a call, unlike accepting with no
    // current row at all.
    list->setCurrentRow(0);
    d->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("resolve_error|"));

    f.action("report_error")->trigger();
    d = shown<tulk::ErrorStateDialog>(*f.w);
    list = d->form().list;
    // Reporting uses the same dialog class as resolving, but only rows 2, 3 and 5 can be chosen.
    // Row 5 is then used to show that its state is sent as "deferred".
    for (int r : {0, 1, 4}) QVERIFY(!(list->item(r)->flags() & Qt::ItemIsEnabled));
    for (int r : {2, 3, 5}) QVERIFY(list->item(r)->flags() & Qt::ItemIsEnabled);
    // An activated row accepts with that row.
    list->setCurrentRow(5);
    emit list->itemActivated(list->item(5));
    QCOMPARE(QString::fromStdString(f.session->take()), QString("report_error|deferred"));

    // Accepted without a current row: nothing is sent.
    f.action("resolve_error")->trigger();
    d = shown<tulk::ErrorStateDialog>(*f.w);
    // -1 clears the current row. The dialog may still be accepted in this state, so the window has
    // to check before it sends anything.
    d->form().list->setCurrentRow(-1);
    d->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString());
  }

  void neuron_type_and_end_state_dialogs() {
    fixture f;
    f.action("neuron_create")->trigger();
    auto* c = shown<tulk::fix::CreateNeuronDialog>(*f.w);
    QCOMPARE(c->windowTitle(), QStringLiteral("Create Neuron"));
    QCOMPARE(c->form().name->placeholderText(), QStringLiteral("Unnamed"));
    // The name is left blank on purpose: "Unnamed" is only placeholder text and must not be sent
    // as the name.
    c->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("create_neuron|"));

    f.action("tracing_attach")->trigger();
    auto* t = shown<tulk::fix::SelectTypeDialog>(*f.w);
    QCOMPARE(t->form().type->specialValueText(), QStringLiteral("Undefined"));
    // The list and the number box are two views of one value: choosing row 2 must make the type 2.
    t->form().listWidget->setCurrentRow(2);
    QCOMPARE(t->type(), 2);
    t->form().type->setValue(15);
    // The number box wraps: one step up from its maximum of 15 lands on 0, which it shows as
    // "Undefined".
    t->form().type->stepUp();
    QCOMPARE(t->type(), 0);
    t->form().type->setValue(7);
    t->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("tracing_attach|7"));

    f.action("tracing_end_as")->trigger();
    auto* e = shown<tulk::fix::EndAsDialog>(*f.w);
    QCOMPARE(e->windowTitle(), QStringLiteral("Node State"));
    // This object name does not follow the class name EndAsDialog, so code that looks the dialog
    // up by name has to use this one.
    QCOMPARE(e->objectName(), QStringLiteral("tulk__proofread__NodeStateDialog"));
    e->form().listWidget->setCurrentRow(1);
    QCOMPARE(e->form().state->text(), QStringLiteral("Tangle"));
    // A row only fills in the text, which can still be edited. What is sent is the edited text,
    // not the name of the row.
    e->form().state->setText("Tangle here");
    e->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("tracing_end_as|Tangle here"));
  }

  void one_dialog_of_a_kind_replaces_the_open_one() {
    fixture f;
    f.action("goto_position")->trigger();
    QPointer<QInputDialog> first = shown<QInputDialog>(*f.w);
    f.action("select_noise")->trigger();
    // The first box must be gone as soon as the second action returns. The event loop has not been
    // run in between, so a deletion put off until later would leave the pointer set here.
    QVERIFY(first.isNull());
    auto* box = shown<QInputDialog>(*f.w);
    box->setTextValue("1 2");
    box->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("select_noise|1 2"));
  }

  void a_save_name_without_suffix_gets_nrrd() {
    // A folder such as tulk.fix-AbCdEf contains a dot. Code that looked for a suffix in the whole
    // path would find that one and leave "cube" without ".nrrd".
    QTemporaryDir dir(QDir::tempPath() + "/tulk.fix-XXXXXX");  // a dot in the folder
    fixture f;
    f.action("tools_save_img")->trigger();
    auto* d = shown<QFileDialog>(*f.w);
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QStringLiteral("Please choose a NRRD file to save."));
    QCOMPARE(d->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(d->defaultSuffix(), QStringLiteral("nrrd"));
    d->selectFile(dir.path() + "/cube");
    // QFileDialog's accept() is protected, while QDialog's is public. The call is virtual, so the
    // file dialog's own version still runs.
    static_cast<QDialog*>(d)->accept();
    QCOMPARE(QString::fromStdString(f.session->take()),
             "save_img|" + dir.path() + "/cube.nrrd");
  }

  void rename_presets_and_compares_the_selected_neuron() {
    fixture f;
    adapter a(f.w);
    // The list is set up through the adapter first; only afterwards does the test use
    // neuron_list() and the view's selection model.
    a.init_list();
    tulk::edge_model m;
    fill_list(*f.w->neuron_list(), m, {"alpha", "beta"});
    // Nothing selected: no dialog.
    f.action("neuron_rename")->trigger();
    QVERIFY(!shown<tulk::fix::RenameNeuronDialog>(*f.w));
    auto* view = child<QListView>(*f.w, "list_view");
    // Row 1 is beta, whose root is 20. Selecting it is reported to the session at once, so that
    // call is taken here and kept out of the later comparisons.
    view->selectionModel()->select(f.w->neuron_list()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    QCOMPARE(QString::fromStdString(f.session->take()), QString("select_node|20"));
    f.action("neuron_rename")->trigger();
    auto* d = shown<tulk::fix::RenameNeuronDialog>(*f.w);
    QCOMPARE(d->form().name->text(), QStringLiteral("beta"));
    // Accepting the preset name unchanged sends nothing, so no needless rename is made.
    d->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString());
    f.action("neuron_rename")->trigger();
    d = shown<tulk::fix::RenameNeuronDialog>(*f.w);
    // The added space counts as a change and is sent as typed. Unlike the input boxes, this dialog
    // does not trim its text.
    d->form().name->setText("beta ");
    // A row above goes while the dialog is open: still beta's name.
    {
      tulk::edge_model::updater up(m);
      // Without its root property node 10 is no neuron any more, so alpha leaves the list and beta
      // moves from row 1 to row 0. A window that looked up the old name by a remembered row 1
      // would find nothing there.
      QVERIFY(m.load<tulk::del_patch_>(0, load_testing::del{{{10, "root"}}, {}}));
      QVERIFY(up.apply());
      f.w->neuron_list()->update(up);
    }
    d->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("rename_neuron|beta "));
  }

  void the_list_reports_selection_changes() {
    fixture f;
    adapter a(f.w);
    a.init_list();
    tulk::edge_model m;
    fill_list(*f.w->neuron_list(), m, {"a", "b", "b2"});
    auto* sel = child<QListView>(*f.w, "list_view")->selectionModel();
    auto* list = f.w->neuron_list();
    sel->select(list->index(0, 0), QItemSelectionModel::ClearAndSelect);
    sel->select(list->index(2, 0), QItemSelectionModel::ClearAndSelect);
    // Clearing the selection is a change too and is reported as node 0. The three steps thus give
    // 10, 30 and 0.
    sel->clearSelection();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("select_node|10; select_node|30; select_node|0"));
    // list_select: one matching row is selected, none or unknown changes nothing.
    a.list_select(20);
    QCOMPARE(sel->selectedRows().size(), 1);
    QCOMPARE(sel->selectedRows().front().row(), 1);
    a.list_select(99);
    QCOMPARE(sel->selectedRows().front().row(), 1);
    // A selection made through the adapter is reported back like one made by hand. The unknown id
    // 99 adds no second call, because the selection stays as it was.
    QCOMPARE(QString::fromStdString(f.session->take()), QString("select_node|20"));
  }

  void quality_save_stores_the_shown_choices() {
    fixture f;
    auto* scale = child<QComboBox>(*f.w, "select_scale");
    QStringList items;
    for (int i = 0; i < scale->count(); ++i) items << scale->itemText(i);
    QCOMPARE(items, (QStringList{"1", "2", "3", "4", "6", "8"}));
    // With nothing stored the factor follows the screen's pixel ratio. The saved code of 0
    // expected further down holds where that ratio is 1.
    QCOMPARE(scale->currentText(), QString::number(f.w->devicePixelRatio()));
    QCOMPARE(child<QSlider>(*f.w, "total_slices")->value(), 480);
    QCOMPARE(child<QSlider>(*f.w, "shown_slices")->minimum(), 1);
    f.action("view_quality")->trigger();
    auto* box = child<QDialogButtonBox>(*f.w, "quality_button_box");
    QVERIFY(box->isVisible());
    box->button(QDialogButtonBox::Save)->click();
    QVERIFY(!box->isVisible());
    QSettings s;
    // What is stored is the place in the list, not the factor: 0 stands for "1" and 4 would stand
    // for "6".
    QCOMPARE(s.value("fix/scale-factor").toInt(), 0);
    QCOMPARE(s.value("fix/slice-params").toPoint(), QPoint(480, 480));
    scale->setCurrentIndex(4);
    // The total drops below the 480 slices shown, yet only the change of the total is reported,
    // with no change_shown_slices beside it. The scale at index 4, which reads "6", is reported as
    // 5, so the session's number is neither the stored code nor the factor.
    child<QSlider>(*f.w, "total_slices")->setValue(100);
    QCOMPARE(QString::fromStdString(f.session->take()), QString("change_scale|5; change_total_slices|100"));
  }

  void stored_settings_restore_data() {
    QTest::addColumn<QVariant>("scale");
    QTest::addColumn<QVariant>("slices");
    QTest::addColumn<QString>("shown_scale");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("shown");
    // Code 4 is the fifth entry, "6". Of the point (100, 50) both sliders end at 50, so the larger
    // number is not kept for either.
    QTest::newRow("code 4") << QVariant(4) << QVariant(QPoint(100, 50)) << "6" << 50 << 50;
    // The list ends at code 5, so 9 is brought down to its last entry, "8", and 600 slices are
    // brought down to the maximum of 480.
    QTest::newRow("code 9") << QVariant(9) << QVariant(QPoint(600, 600)) << "8" << 480 << 480;
    // Numbers below the range go to its lower end: the first factor and one slice.
    QTest::newRow("code -1") << QVariant(-1) << QVariant(QPoint(-5, -5)) << "1" << 1 << 1;
    // Values of the wrong type are not clamped like numbers: the slices fall back to their default
    // of 480, not to the minimum of 1.
    QTest::newRow("not a number") << QVariant("x") << QVariant("y") << "1" << 480 << 480;
  }
  void stored_settings_restore() {
    QFETCH(QVariant, scale);
    QFETCH(QVariant, slices);
    QFETCH(QString, shown_scale);
    QFETCH(int, total);
    QFETCH(int, shown);
    {
      QSettings s;
      s.setValue("fix/scale-factor", scale);
      s.setValue("fix/slice-params", slices);
    }
    // Built only after the settings are written, since the window reads them in its constructor.
    fixture f;
    QCOMPARE(child<QComboBox>(*f.w, "select_scale")->currentText(), shown_scale);
    QCOMPARE(child<QSlider>(*f.w, "total_slices")->value(), total);
    QCOMPARE(child<QSlider>(*f.w, "shown_slices")->value(), shown);
  }

  void the_stored_length_reaches_the_session_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("call");
    // An invalid QVariant means that nothing is stored, so the key stays absent and the default of
    // 30 applies.
    QTest::newRow("absent") << QVariant() << "set_autosel_len|30";
    QTest::newRow("12.5") << QVariant("12.5") << "set_autosel_len|12.5";
    // A stored 0 is a real choice and must not be mistaken for an absent value, which would turn
    // it back into 30.
    QTest::newRow("zero: off") << QVariant(0.0) << "set_autosel_len|0";
    // Text that is no number converts to 0 and so means off, unlike an absent key.
    QTest::newRow("not a number") << QVariant("abc") << "set_autosel_len|0";
  }
  void the_stored_length_reaches_the_session() {
    QFETCH(QVariant, stored);
    QFETCH(QString, call);
    if (stored.isValid()) QSettings().setValue("fix/autosel-length", stored);
    fixture f;
    // The call is made while the window is being built and the fixture has already taken it from
    // the session, so it is found in built.
    QCOMPARE(QString::fromStdString(f.built), call);
  }

  void view_dialogs_follow_the_adapter() {
    fixture f;
    adapter a(f.w);
    {
      auto g = a.combo(0);
      g.add("Disabled", 0, false);
      g.add("global", 1, true);
    }
    QCOMPARE(QString::fromStdString(f.session->take()), QString());  // filled with signals blocked
    auto* global = child<QComboBox>(*f.w, "select_global");
    QCOMPARE(global->currentText(), QStringLiteral("global"));
    // The user's choice of "Disabled" has code 0. It is reported to the session, and it also greys
    // the range editor directly, without waiting for the adapter.
    global->setCurrentIndex(0);
    QVERIFY(!child<tulk::range_widget>(*f.w, "xfunc_global")->isEnabled());
    QCOMPARE(QString::fromStdString(f.session->take()), QString("select_global_changed|0"));
    a.ui_enable_channel(1, false);
    // No channel was ever added to the close-up combo, so the whole frame goes grey and not just
    // its range editor.
    QVERIFY(!child<QFrame>(*f.w, "frame_closeup")->isEnabled());
    a.show_login_info("h:1", "ann", "2", "1", "3");
    QCOMPARE(child<QLabel>(*f.w, "tier2")->text(), QStringLiteral("3"));
    auto* details = child<QPushButton>(*f.w, "update_details");
    // The button waits for basic statistics to add to. One click asks for the details and disables
    // it again, so a second request cannot follow while the first is under way.
    QVERIFY(!details->isEnabled());
    a.ui_set_statistics("nodes: 3");
    QVERIFY(details->isEnabled());
    details->click();
    QVERIFY(!details->isEnabled());
    a.ui_set_detailed_statistics("more");
    // The details are appended to the basic statistics after an empty line; they do not replace
    // them.
    QCOMPARE(child<QTextBrowser>(*f.w, "model_stats")->toPlainText(), QStringLiteral("nodes: 3\n\nmore"));
    QCOMPARE(QString::fromStdString(f.session->take()), QString("update_details"));
  }

  void adapter_effects_and_the_guard() {
    fixture f;
    adapter a(f.w);
    a.ui_enable_action("tracing_end", false);
    QVERIFY(!f.action("tracing_end")->isEnabled());
    // 0 leaves only the reset enabled, 1 enables the highlights but not the reset, and -1 enables
    // neither. One action of each kind stands for the rest.
    a.ui_enable_view_highlight(0);
    QVERIFY(!f.action("view_hl_loop")->isEnabled() && f.action("view_hl_reset")->isEnabled());
    a.ui_enable_view_highlight(1);
    QVERIFY(f.action("view_hl_orphan")->isEnabled() && !f.action("view_hl_reset")->isEnabled());
    a.ui_enable_view_highlight(-1);
    QVERIFY(!f.action("view_hl_raised")->isEnabled() && !f.action("view_hl_reset")->isEnabled());
    a.ui_canvas_cursor(Qt::BusyCursor);
    QCOMPARE(child<tulk::fix::Canvas>(*f.w, "canvas")->cursor().shape(), Qt::BusyCursor);
    auto* bar = f.w->findChild<QProgressBar*>();
    QCOMPARE(bar->maximum(), 1000);
    // The bar is put halfway first, so that the 0 checked below can only come from ui_progress.
    bar->setValue(500);
    a.ui_progress(false, 0);
    QVERIFY(!bar->isEnabled());
    QCOMPARE(bar->value(), 0);
    // "[*]" is Qt's place for the modified mark. windowTitle() returns the text with it still
    // inside, although it is not displayed like that.
    a.window_title("ann@h:1/demo[*]");
    QCOMPARE(f.w->windowTitle(), QStringLiteral("ann@h:1/demo[*]"));
    // The adapter now outlives its window, as it can when the user closes the window while the
    // session is still at work.
    delete f.w.data();
    // The window is gone: every call does nothing.
    a.ui_enable_action("tracing_end", true);
    a.ui_critical_error("x", "", "");
    a.window_title("late");
    a.init_list();
  }

  void password_dialog_answers_reach_the_session() {
    fixture f;
    // The second argument is the error of the previous try. When it is empty the dialog simply
    // asks; otherwise its title becomes "Login Error".
    f.w->ask_password("ann@h:1", "");
    auto* d = shown<tulk::PasswordDialog>(*f.w);
    QCOMPARE(d->windowTitle(), QStringLiteral("Authentication Required"));
    // Cancelling still sends an answer, an empty password, so the session is not left waiting.
    d->reject();
    f.w->ask_password("ann@h:1", "wrong password");
    d = shown<tulk::PasswordDialog>(*f.w);
    QCOMPARE(d->windowTitle(), QStringLiteral("Login Error"));
    QLineEdit* field = d->findChild<QLineEdit*>();
    QVERIFY(field);
    field->setText("pw");
    d->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("got_passwd|; got_passwd|pw"));
  }

  void the_login_dialog_toggles_file_open_and_starts_the_login() {
    fixture f;
    QAction* open = f.action("file_open");
    open->trigger();
    // file_open stays disabled while the dialog is up, so a second one cannot be opened.
    // Cancelling has to enable it again, or no further login would be possible.
    QVERIFY(!open->isEnabled());
    shown<tulk::login_dialog>(*f.w)->reject();
    QVERIFY(open->isEnabled());
    QCOMPARE(QString::fromStdString(f.session->take()), QString());
    open->trigger();
    auto* d = shown<tulk::login_dialog>(*f.w);
    const auto fields = d->findChildren<QLineEdit*>();
    QVERIFY(fields.size() >= 3);
    // The fields come in the order repo, user, password. A new line edit placed before them in the
    // dialog would shift these indexes.
    fields[0]->setText("127.0.0.1:9/demo");
    fields[1]->setText("ann");
    fields[2]->setText("secret");
    // Arguments of an earlier login, with data set. The new login must replace them as a whole:
    // repo becomes the part after the slash, and the old data must not survive.
    f.session->_args = tulk::fix::Session::Args{"old", "", "old", 1, "old", "data"};
    d->accept();
    QCOMPARE(QString::fromStdString(f.session->take()), QString("login"));
    QVERIFY(f.session->_args);
    QCOMPARE(QString::fromStdString(f.session->_args->repo), QStringLiteral("demo"));
    QCOMPARE(QString::fromStdString(f.session->_args->data), QString());
  }

  void boxes_end_the_window_or_retry() {
    {
      fixture f;
      f.w->show_retry_dlg("Unable to connect.", "refused", "");
      auto* box = shown<QMessageBox>(*f.w);
      QCOMPARE(box->windowTitle(), QStringLiteral("Error"));
      box->button(QMessageBox::Retry)->click();
      QCOMPARE(QString::fromStdString(f.session->take()), QString("retry_connect"));
      QVERIFY(!f.w.isNull());
      // Retrying leaves the program's status alone. This has to be checked before the Escape
      // below, which marks the whole process as failed for good.
      QCOMPARE(tulk::final_status(0), 0);
      f.w->show_retry_dlg("Unable to connect.", "", "");
      // Escape counts as Close: the window ends, and from then on final_status turns a 0 into a 1.
      QTest::keyClick(shown<QMessageBox>(*f.w), Qt::Key_Escape);
      QTRY_VERIFY(f.w.isNull());
      QCOMPARE(tulk::final_status(0), 1);
    }
    {
      fixture f;
      // Capturing starts before the box is made. The empty info and detail texts must be passed
      // over without such messages on stderr.
      tulk_gui_test::stderr_capture cap;
      f.w->critical_error("Login failed.", "", "");
      const std::string err = cap.take();
      QVERIFY(err.find("set info") == std::string::npos && err.find("set detail") == std::string::npos);
      auto* box = shown<QMessageBox>(*f.w);
      QCOMPARE(box->windowTitle(), QStringLiteral("Critical Error"));
      QCOMPARE(box->informativeText(), QString());
      box->button(QMessageBox::Close)->click();
      QTRY_VERIFY(f.w.isNull());
    }
  }
};

TULK_GUI_TEST_MAIN(window_slots_test)

#include "window_slots_test.moc"
