// The login dialog's field validators: named tables of inputs with the
// state, the rewritten text and the cursor each gives.
#include "gui-test.hh"

#include "guilib/application.hh"
#include "guilib/login-dialog.hh"

#include <memory>

// Needed for addColumn and QFETCH with this type. The macro specializes a Qt template and has to
// stand outside any namespace.
Q_DECLARE_METATYPE(QValidator::State)

namespace {

// The cursor the caller had: the end of the text, as while typing.
constexpr int kAtEnd = -1;

// The columns must keep the order in which row() streams its values, and check() fetches them by
// these names and types.
void add_columns() {
  QTest::addColumn<QString>("input");
  QTest::addColumn<QValidator::State>("state");
  QTest::addColumn<QString>("text");  // the input after validate
  QTest::addColumn<int>("pos");       // the cursor after validate
}

// Runs one row. validate() takes text and cursor by reference and may change both, so it gets
// copies and the changed copies are compared with the table.
void check(const QValidator& v) {
  QFETCH(QString, input);
  QFETCH(QValidator::State, state);
  QFETCH(QString, text);
  QFETCH(int, pos);
  QString edited = input;
  int cursor = static_cast<int>(input.size());
  QCOMPARE(v.validate(edited, cursor), state);
  QCOMPARE(edited, text);
  // kAtEnd means the cursor was not touched, so it is measured on the input, not on the rewritten
  // text: "  h:1/r \t" shrinks to 5 characters while the cursor stays at 9.
  QCOMPARE(cursor, pos == kAtEnd ? static_cast<int>(input.size()) : pos);
}

void row(const char* name, const QString& input, QValidator::State state, const QString& text, int pos = kAtEnd) {
  QTest::newRow(name) << input << state << text << pos;
}

// For inputs the validator must leave as they are: the expected text is the input.
void row(const char* name, const QString& input, QValidator::State state) { row(name, input, state, input); }

}  // namespace

// QTest pairs each slot with the _data slot of the same name and runs it once per row. In a line
// edit Invalid refuses the keystroke, while Intermediate lets the user go on typing, so the tables
// decide what can be typed at all.
class ValidatorTest : public QObject {
  Q_OBJECT

 private slots:
  void repo_data() {
    add_columns();
    using S = QValidator;
    row("host, port 8080 and repository", "example.org:8080/brain-7", S::Acceptable);
    row("blanks around are stripped", "  h:1/r \t", S::Acceptable, "h:1/r");
    row("further slashes and colons in the repository", "h:1/a/b:c", S::Acceptable);
    // Zeros in front do not count towards the range, so 00080 is port 80.
    row("leading zeros in the port", "h:00080/r", S::Acceptable);
    row("user part the parser takes", "u@h:5000/r", S::Acceptable);
    row("empty", "", S::Intermediate);
    row("blanks only", "   ", S::Intermediate);
    row("host alone", "host", S::Intermediate);
    row("host and colon", "host:", S::Intermediate);
    row("host and port", "host:80", S::Intermediate);
    row("slash after the port", "host:80/", S::Intermediate);
    // The blanks are stripped only from an acceptable text. Here they stay, and the cursor goes to
    // index 2, just before the colon, where the host belongs.
    row("missing host moves the cursor to it", "  :80/r", S::Intermediate, "  :80/r", 2);
    // The colon is at index 2, so the port belongs at 3.
    row("missing port moves the cursor to it", " h:/r", S::Intermediate, " h:/r", 3);
    // No further digit typed at the end can be relied on to mend a port outside 1 to 65535, so
    // both ends of the range are tested without waiting for a complete text.
    row("port 0", "h:0", S::Invalid);
    row("port 65536", "h:65536/r", S::Invalid);
    row("port 65535", "h:65535/r", S::Acceptable);
    row("letter in the port", "h:8o80/r", S::Invalid);
    row("blank inside the host", "my host:1/r", S::Invalid);
    row("blank inside the host without colon", "my host", S::Invalid);
    row("blank inside the repository", "h:1/my repo", S::Invalid);
    row("line feed in the repository", "h:1/r\nx", S::Invalid);
    row("carriage return in the host", "h\r:1/r", S::Invalid);
    row("no-break space in the host", QString::fromUtf8("h\u00a0x:1/r"), S::Invalid);
    // Texts the form allows but the locator parser refuses stay unfinished.
    row("host starting with @", "@h:1/r", S::Intermediate);
    row("host with a slash", "h/x:1/r", S::Intermediate);
    row("empty host after the user", "u@:1/r", S::Intermediate);
  }
  void repo() { check(RepoValidator()); }

  // A bad user name is Intermediate and not Invalid, and the cursor lands just behind the first
  // offending character: in "ab-c" the hyphen is at 2 and the cursor goes to 3.
  void user_data() {
    add_columns();
    using S = QValidator;
    row("one letter", "a", S::Acceptable);
    row("letters, digits and single dots", "Ada.L0velace.2", S::Acceptable);
    row("blanks around are stripped", "  bob ", S::Acceptable, "bob");
    row("empty", "", S::Intermediate);
    row("blanks only", "  ", S::Intermediate);
    row("starts with a digit", "1ab", S::Intermediate, "1ab", 1);
    // One dot is fine, so the second one, at index 3, is the offender.
    row("two dots in a row", "ab..c", S::Intermediate, "ab..c", 4);
    row("ends with a dot", "abc.", S::Intermediate, "abc.", 4);
    // With a dot at the end the cursor goes to the end of the whole text, behind the trailing
    // blank, and not right behind the dot at 3.
    row("ends with a dot after blanks", " ab. ", S::Intermediate, " ab. ", 5);
    row("hyphen", "ab-c", S::Intermediate, "ab-c", 3);
    row("blank inside", "ab c", S::Intermediate, "ab c", 3);
    row("non-ASCII letter", QString::fromUtf8("j\u00f6rg"), S::Intermediate, QString::fromUtf8("j\u00f6rg"), 2);
    row("offender after leading blanks", "  a_b", S::Intermediate, "  a_b", 4);
  }
  void user() { check(UserValidator()); }

  // Blanks are part of a password and are never stripped. Line breaks are Invalid, and the cursor
  // goes onto the break itself, index 2 in "ab\ncd", not behind it.
  void password_data() {
    add_columns();
    using S = QValidator;
    row("one blank", " ", S::Acceptable);
    row("blanks kept anywhere", " se cret ", S::Acceptable);
    row("empty", "", S::Intermediate);
    row("line feed", "ab\ncd", S::Invalid, "ab\ncd", 2);
    row("carriage return first", "\rab", S::Invalid, "\rab", 0);
    row("tab is allowed", "a\tb", S::Acceptable);
  }
  void password() { check(PassValidator()); }
};

TULK_GUI_TEST_MAIN(ValidatorTest)
#include "login_validators_test.moc"
