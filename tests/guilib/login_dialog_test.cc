// The login dialog: accepting, get(), the history in the desktop settings
// (a temporary XDG_CONFIG_HOME) and the history rows.
#include "gui-test.hh"

#include "guilib/application.hh"
#include "guilib/login-dialog.hh"

#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRect>
#include <QSettings>

namespace {

using tulk_gui_test::child;

// QSettings made without arguments resolves to this file because prepare_environment points
// XDG_CONFIG_HOME at the temporary folder before the Application is made. Tests read it directly
// to see the bytes on disk rather than what QSettings has cached.
QString settings_file() { return tulk_gui_test::config_home().path() + QStringLiteral("/Tulk/Tulk.conf"); }

// A file that cannot be opened gives the same empty result as an empty file, so a test that
// compares bytes first checks that there are some.
QByteArray file_bytes() {
  QFile f(settings_file());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The stored history, element 0 (the oldest) first.
QStringList stored() {
  // Group and array must be opened with the same names as in store(). A missing array reads as
  // size 0 and so gives an empty list.
  QSettings s;
  QStringList out;
  s.beginGroup(QStringLiteral("history"));
  const int n = s.beginReadArray(QStringLiteral("repo"));
  for (int i = 0; i < n; ++i) {
    s.setArrayIndex(i);
    // The array and the value inside it share the name "repo". A value with no text form, such as
    // a rectangle, comes out as an empty string here and still counts as an element.
    out.append(s.value(QStringLiteral("repo")).toString());
  }
  s.endArray();
  s.endGroup();
  return out;
}

// Replaces the whole history. It has to run before a dialog_fixture is made, since the dialog
// fills its rows on construction.
void store(const QStringList& oldest_first) {
  QSettings s;
  // Without the removal, elements of a longer earlier array would stay in the file behind the new
  // ones.
  s.remove(QStringLiteral("history"));
  s.beginGroup(QStringLiteral("history"));
  s.beginWriteArray(QStringLiteral("repo"));
  for (int i = 0; i < oldest_first.size(); ++i) {
    s.setArrayIndex(i);
    s.setValue(QStringLiteral("repo"), oldest_first.at(i));
  }
  s.endArray();
  s.endGroup();
  // Writes to disk now, so that file_bytes() sees the new history.
  s.sync();
}

// A dialog with its fields, typed in as a user would.
struct dialog_fixture {
  // Must stay the first member: the initializers below search it for their fields, and members are
  // initialized in declaration order. The dialog owns the widgets; the pointers only borrow them.
  tulk::login_dialog dialog;
  QLineEdit* repo = child<QLineEdit>(dialog, "repo");
  QLineEdit* user = child<QLineEdit>(dialog, "user");
  QLineEdit* pass = child<QLineEdit>(dialog, "pass");
  QListWidget* history = child<QListWidget>(dialog, "history");

  // Key events pass each character through the field's validator, which can rewrite the text on
  // the way, so the field may end up with less than was typed.
  void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  void fill(const QString& r, const QString& u, const QString& p) {
    type(repo, r);
    type(user, u);
    type(pass, p);
  }
  // Works on a dialog that was never shown, so only the tests that look at focus or visibility
  // have to show it.
  void press_ok() { child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::Ok)->click(); }
  // Top row first, which is the newest login and thus the reverse of stored(). Hidden rows are
  // included, as count() does not leave them out.
  QStringList rows() const {
    QStringList out;
    for (int i = 0; i < history->count(); ++i) out.append(history->item(i)->text());
    return out;
  }
};

}  // namespace

// Each slot is one test with its own dialog. What they share is the settings file, which init()
// empties between them.
class LoginDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // QTest calls this before each test slot, so no test depends on the history an earlier one left.
  void init() {
    QSettings s;
    s.clear();
    s.sync();
  }

  void form_is_as_designed() {
    dialog_fixture f;
    QCOMPARE(f.dialog.objectName(), QStringLiteral("tulk__login_dialog"));
    QCOMPARE(f.dialog.windowTitle(), QStringLiteral("Login"));
    QCOMPARE(f.pass->echoMode(), QLineEdit::Password);
    QCOMPARE(f.repo->placeholderText(), QStringLiteral("Format: host:port/repo-id."));
    QVERIFY(f.history->count() == 0);
    QVERIFY(f.repo->text().isEmpty() && f.user->text().isEmpty());
  }

  void accepted_login_lands_first_and_get_reads_the_fields() {
    store({QStringLiteral("old@h:1/r")});
    dialog_fixture f;
    // The blanks around repository and user go while typing, but the one leading the password
    // belongs to it and must come back from get().
    f.fill(QStringLiteral("  brain.example.org:8080/cortex-7 "), QStringLiteral(" ada "), QStringLiteral(" pw 1"));
    QCOMPARE(f.repo->text(), QStringLiteral("brain.example.org:8080/cortex-7"));
    QCOMPARE(f.user->text(), QStringLiteral("ada"));
    f.press_ok();
    QCOMPARE(f.dialog.result(), static_cast<int>(QDialog::Accepted));
    // The stored form is user@repository, and the new login is appended as the last, newest
    // element.
    QCOMPARE(stored(), (QStringList{"old@h:1/r", "ada@brain.example.org:8080/cortex-7"}));
    // The host starts with a value of its own to show that get() overwrites it once the text
    // parses.
    std::string user, host = "keep", repo, password;
    std::uint16_t port = 0;
    f.dialog.get(user, host, port, repo, password);
    QCOMPARE(QString::fromStdString(user), QStringLiteral("ada"));
    QCOMPARE(QString::fromStdString(host), QStringLiteral("brain.example.org"));
    QCOMPARE(port, std::uint16_t(8080));
    QCOMPARE(QString::fromStdString(repo), QStringLiteral("cortex-7"));
    QCOMPARE(QString::fromStdString(password), QStringLiteral(" pw 1"));
    QVERIFY(!file_bytes().contains("pw 1"));
    // A second dialog reads the file the first one wrote and lists it newest first.
    dialog_fixture again;
    QCOMPARE(again.rows(), (QStringList{"ada@brain.example.org:8080/cortex-7", "old@h:1/r"}));
  }

  void the_newest_login_again_leaves_the_file_byte_identical() {
    // The last element is the newest, so a@h:1/r is the login typed below and there is nothing to
    // reorder.
    store({QStringLiteral("b@h:1/r"), QStringLiteral("a@h:1/r")});
    const QByteArray before = file_bytes();
    // Guards the comparison at the end: two unreadable files would also compare equal.
    QVERIFY(!before.isEmpty());
    dialog_fixture f;
    f.fill(QStringLiteral("h:1/r"), QStringLiteral("a"), QStringLiteral("x"));
    f.press_ok();
    QCOMPARE(f.dialog.result(), static_cast<int>(QDialog::Accepted));
    QCOMPARE(file_bytes(), before);
  }

  void an_older_login_moves_to_the_front_once() {
    store({QStringLiteral("a@h:1/r"), QStringLiteral("b@h:1/r"), QStringLiteral("c@h:1/r")});
    dialog_fixture f;
    f.fill(QStringLiteral("h:1/r"), QStringLiteral("a"), QStringLiteral("x"));
    f.press_ok();
    // The entry leaves index 0 and goes to the end; the others keep their order and the length
    // stays 3.
    QCOMPARE(stored(), (QStringList{"b@h:1/r", "c@h:1/r", "a@h:1/r"}));
  }

  void twenty_stored_keep_the_new_one_and_the_fifteen_newest() {
    QStringList twenty;
    for (int i = 0; i < 20; ++i) twenty.append(QStringLiteral("u%1@h:1/r").arg(i));
    store(twenty);
    dialog_fixture f;
    f.fill(QStringLiteral("h:1/new"), QStringLiteral("n"), QStringLiteral("secret-pw"));
    f.press_ok();
    // mid(5) drops u0 to u4 and keeps the fifteen entries u5 to u19; with the new login the
    // history holds 16.
    QStringList expected = twenty.mid(5);
    expected.append(QStringLiteral("n@h:1/new"));
    QCOMPARE(stored(), expected);
    const QByteArray bytes = file_bytes();
    QVERIFY(!bytes.contains("secret-pw"));
    // Looks at the raw file, since leftovers beyond the array's size would not show up in
    // stored(). The "@" keeps u4 apart from names such as u14.
    QVERIFY2(!bytes.contains("u0@") && !bytes.contains("u4@"), bytes.constData());
  }

  void values_that_are_not_strings_are_skipped_and_dropped_on_rewrite() {
    {
      // The block ends this QSettings before the dialog reads the history. Index 1, the newest
      // place, gets the rectangle.
      QSettings s;
      s.beginGroup(QStringLiteral("history"));
      s.beginWriteArray(QStringLiteral("repo"));
      s.setArrayIndex(0);
      s.setValue(QStringLiteral("repo"), QStringLiteral("a@h:1/r"));
      s.setArrayIndex(1);
      s.setValue(QStringLiteral("repo"), QRect(1, 2, 3, 4));
      s.endArray();
      s.endGroup();
      s.sync();
    }
    dialog_fixture f;
    QCOMPARE(f.rows(), QStringList{"a@h:1/r"});
    // The newest stored value is no string: the same login is not "already
    // the newest" and is written again, without the odd value.
    f.fill(QStringLiteral("h:1/r"), QStringLiteral("a"), QStringLiteral("x"));
    f.press_ok();
    QCOMPARE(stored(), QStringList{"a@h:1/r"});
    // QSettings writes a QRect in its text format with the prefix @Rect, so this shows that the
    // odd value left the file too.
    QVERIFY(!file_bytes().contains("@Rect"));
  }

  void ok_focuses_the_first_field_that_is_not_acceptable() {
    struct step {
      QString repo, user, pass;
      const char* focus;
    };
    // Each row has exactly one field that is not acceptable, and focus names it: a repository
    // without its slash part, a host starting with "@", a user starting with a digit, an empty
    // password.
    const step steps[] = {
        {"h:1", "a", "x", "repo"},
        {"@h:1/r", "a", "x", "repo"},
        {"h:1/r", "1a", "x", "user"},
        {"h:1/r", "a", "", "pass"},
    };
    for (const step& s : steps) {
      dialog_fixture f;
      f.dialog.show();
      QVERIFY(QTest::qWaitForWindowExposed(&f.dialog));
      f.fill(s.repo, s.user, s.pass);
      f.press_ok();
      QVERIFY(f.dialog.isVisible());
      // Rejected is also the result of a dialog that has not finished, so the visibility check
      // before it is what shows that OK left the dialog open.
      QCOMPARE(f.dialog.result(), static_cast<int>(QDialog::Rejected));
      QVERIFY(f.dialog.focusWidget());
      QCOMPARE(f.dialog.focusWidget()->objectName(), QString::fromLatin1(s.focus));
    }
    QVERIFY(stored().isEmpty());
  }

  void a_history_row_fills_the_fields_and_one_without_at_hides() {
    store({QStringLiteral("no-at-sign"), QStringLiteral("ada@h:5/x@y")});
    dialog_fixture f;
    // The row is split at its first "@": ada@h:5/x@y gives user ada and repository h:5/x@y, with
    // the second "@" kept.
    QCOMPARE(f.rows(), (QStringList{"ada@h:5/x@y", "no-at-sign"}));
    f.type(f.pass, QStringLiteral("kept"));
    f.history->setCurrentRow(0);
    QCOMPARE(f.user->text(), QStringLiteral("ada"));
    QCOMPARE(f.repo->text(), QStringLiteral("h:5/x@y"));
    QCOMPARE(f.pass->text(), QStringLiteral("kept"));
    // A row without "@" has no user to fill in; choosing it hides the row and leaves the fields as
    // the previous row set them.
    f.history->setCurrentRow(1);
    QVERIFY(f.history->item(1)->isHidden());
    QCOMPARE(f.user->text(), QStringLiteral("ada"));
  }

  void activating_a_row_accepts_only_with_a_password() {
    store({QStringLiteral("ada@h:5/x")});
    dialog_fixture f;
    f.history->setCurrentRow(0);
    // The signal is emitted directly in place of a double click or Enter. The row has filled user
    // and repository, so the empty password is what stops the dialog.
    emit f.history->itemActivated(f.history->item(0));
    QCOMPARE(f.dialog.result(), static_cast<int>(QDialog::Rejected));
    f.type(f.pass, QStringLiteral("pw"));
    emit f.history->itemActivated(f.history->item(0));
    QCOMPARE(f.dialog.result(), static_cast<int>(QDialog::Accepted));
    // The activated login is already the newest, so it stays a single entry.
    QCOMPARE(stored(), QStringList{"ada@h:5/x"});
  }

  void cancel_rejects_and_stores_nothing() {
    dialog_fixture f;
    // All three fields are acceptable, so only the button decides that nothing is stored.
    f.fill(QStringLiteral("h:1/r"), QStringLiteral("a"), QStringLiteral("x"));
    child<QDialogButtonBox>(f.dialog, "button_box")->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(f.dialog.result(), static_cast<int>(QDialog::Rejected));
    QVERIFY(stored().isEmpty());
  }

  void get_on_an_unaccepted_text_keeps_the_callers_values() {
    dialog_fixture f;
    // The parser refuses a host that starts with "@", so get() has no locator to read from and
    // must leave host, port and repository alone.
    f.repo->setText(QStringLiteral("@h:1/r"));
    std::string user, host = "keep", repo = "keep", password;
    std::uint16_t port = 9;
    f.dialog.get(user, host, port, repo, password);
    QCOMPARE(QString::fromStdString(host), QStringLiteral("keep"));
    QCOMPARE(port, std::uint16_t(9));
    QCOMPARE(QString::fromStdString(repo), QStringLiteral("keep"));
  }
};

TULK_GUI_TEST_MAIN(LoginDialogTest)
#include "login_dialog_test.moc"
