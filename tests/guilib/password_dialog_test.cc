// The password prompt: the error line, the target and the typed password.
#include "gui-test.hh"

#include "guilib/application.hh"
#include "guilib/password-dialog.hh"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

using tulk_gui_test::child;

}  // namespace

// Each test builds its own prompt from title, target and error text, and finds the parts by object
// name, so renaming a widget in the dialog stops the program in child().
class PasswordDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void an_empty_error_hides_the_error_line() {
    tulk::PasswordDialog d(QStringLiteral("Authentication Required"), QStringLiteral("ada@h:5000"), QString());
    d.show();
    // Children of a window that is not shown are never visible, so the check on the error line
    // means something only after this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(d.objectName(), QStringLiteral("tulk__secret_dialog"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Authentication Required"));
    QCOMPARE(child<QLabel>(d, "url")->text(), QStringLiteral("ada@h:5000"));
    QVERIFY(!child<QLabel>(d, "err_msg")->isVisible());
    QCOMPARE(child<QLineEdit>(d, "passwd")->echoMode(), QLineEdit::Password);
  }

  void an_error_is_shown_in_red() {
    tulk::PasswordDialog d(QStringLiteral("Login Error"), QStringLiteral("ada@h:5000"),
                           QStringLiteral("wrong password"));
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QLabel* err = child<QLabel>(d, "err_msg");
    QVERIFY(err->isVisible());
    QCOMPARE(err->text(), QStringLiteral("wrong password"));
    // The colour is read from the palette, not from pixels, so it does not depend on how the
    // platform draws the text.
    QCOMPARE(err->palette().color(QPalette::Active, QPalette::WindowText), QColor(239, 41, 41));
    // The disabled group has a grey of its own; setting the red for all groups at once would break
    // this.
    QCOMPARE(err->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(141, 144, 145));
  }

  void ok_returns_the_typed_text_as_it_is() {
    // Unlike the login dialog, this prompt accepts an empty password. The other case shows that
    // blanks at both ends and inside survive.
    const QString cases[] = {QStringLiteral(" s3cr et "), QString()};
    for (const QString& typed : cases) {
      // A new dialog for each case, so neither text nor result carries over from the one before.
      tulk::PasswordDialog d(QStringLiteral("t"), QStringLiteral("u"), QString());
      QTest::keyClicks(child<QLineEdit>(d, "passwd"), typed);
      child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok)->click();
      QCOMPARE(d.result(), static_cast<int>(QDialog::Accepted));
      QCOMPARE(d.get_password(), typed);
    }
  }

  void cancel_rejects() {
    tulk::PasswordDialog d(QStringLiteral("t"), QStringLiteral("u"), QString());
    child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(d.result(), static_cast<int>(QDialog::Rejected));
  }
};

TULK_GUI_TEST_MAIN(PasswordDialogTest)
#include "password_dialog_test.moc"
