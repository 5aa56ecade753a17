// The about dialog: one instance through the Application, its pages and
// links, and the system information gathered once.
#include "gui-test.hh"

#include "guilib/about-dialog.hh"
#include "guilib/application.hh"

#include <QDesktopServices>
#include <QLabel>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QUrl>

namespace {

using tulk_gui_test::child;

// Names the page by its object name, so the tests do not depend on the order of pages in the
// stack.
QString page_of(tulk::AboutDialog& d) { return child<QStackedWidget>(d, "stackedWidget")->currentWidget()->objectName(); }

// Emits the label's own signal, so the link takes whatever path the dialog connected to it, with
// no mouse position and no shown window needed. The link need not occur in the label's text, which
// the tests of unknown links rely on.
void click_link(tulk::AboutDialog& d, const char* label, const QString& link) {
  emit child<QLabel>(d, label)->linkActivated(link);
}

// Hidden top-level widgets are listed too, so a dialog that was closed but not deleted still
// counts.
std::vector<tulk::AboutDialog*> about_dialogs() {
  std::vector<tulk::AboutDialog*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<tulk::AboutDialog*>(w)) out.push_back(d);
  return out;
}

}  // namespace

// Takes the URLs handed to the desktop instead of opening them.
class url_sink : public QObject {
  Q_OBJECT

 public:
  // In order of arrival and shared by the test functions, so a test that reads it clears it first.
  QList<QUrl> opened;

 public slots:
  // setUrlHandler finds this by the string "open", so it must stay a slot with that name and one
  // QUrl parameter.
  void open(const QUrl& url) { opened.append(url); }
};

class AboutDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this once before the other slots. QUrl lowers the case of a scheme, so the
  // handler for "about" also receives "About:back", which a later test hands to the desktop.
  void initTestCase() {
    for (const char* scheme : {"https", "http", "file", "about"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &_sink, "open");
  }

  void fields_and_links() {
    tulk::AboutDialog d;
    QCOMPARE(d.objectName(), QStringLiteral("tulk__about_dialog"));
    QCOMPARE(d.windowTitle(), QStringLiteral("About"));
    QCOMPARE(page_of(d), QStringLiteral("about"));
    QCOMPARE(child<QLabel>(d, "app_name")->text(), QStringLiteral("Tulk"));
    QCOMPARE(child<QLabel>(d, "app_version")->text(), QStringLiteral("1.1.0.11"));
    QCOMPARE(child<QLabel>(d, "app_comment")->text(), QStringLiteral("Tulk accelerates projectome reconstruction"));
    QVERIFY(child<QLabel>(d, "app_license")->text().contains(QStringLiteral("href='license:")));
    QVERIFY(!child<QLabel>(d, "app_icon")->pixmap(Qt::ReturnByValue).isNull());
    // The whole rich text is compared, so a changed order, target or line break fails. The
    // homepage link alone is followed by the image.
    QCOMPARE(child<QLabel>(d, "links")->text(),
             QStringLiteral("<a href='about:credits'><span>Credits</span></a><br />"
                            "<a href='about:licenses'><span>Licenses</span></a><br />"
                            "<a href='about:system'><span>System Info</span></a><br />"
                            "<a href='https://tulk.example.org/'><span>Homepage</span></a>"
                            " <img src=':/images/ext-link.svg' width='8' height='8'>"));
    QVERIFY(child<QTextBrowser>(d, "text_credits")->toPlainText().isEmpty());
  }

  void pages_and_back_links() {
    tulk::AboutDialog d;
    const struct {
      const char* link;
      const char* page;
      // Each page has a label of its own for the way back, so the back link has to be sent through
      // the label of the page just opened.
      const char* back_label;
    } pages[] = {
        {"about:credits", "credits", "links_2"},
        {"about:licenses", "licenses", "links_3"},
        {"about:system", "sysinfo", "links_4"},
    };
    // One dialog goes through all the pages: each round starts from the first page that the round
    // before came back to.
    for (const auto& p : pages) {
      click_link(d, "links", QString::fromLatin1(p.link));
      QCOMPARE(page_of(d), QString::fromLatin1(p.page));
      click_link(d, p.back_label, QStringLiteral("about:back"));
      QCOMPARE(page_of(d), QStringLiteral("about"));
    }
  }

  void unknown_and_license_links_do_nothing_others_go_to_the_desktop() {
    tulk::AboutDialog d;
    // Starts away from the first page, so that a link wrongly taken as a way back would change the
    // page and be seen.
    click_link(d, "links", QStringLiteral("about:credits"));
    _sink.opened.clear();
    for (const char* link : {"about:", "about:nothing", "license:tulk", "license:"}) {
      click_link(d, "links_2", QString::fromLatin1(link));
      QCOMPARE(page_of(d), QStringLiteral("credits"));
    }
    // Checked before the two real addresses are clicked: none of the four links above may have
    // fallen through to the desktop.
    QVERIFY(_sink.opened.isEmpty());
    click_link(d, "links", QStringLiteral("https://tulk.example.org/"));
    // The prefix is case-sensitive: this one is an address for the desktop.
    click_link(d, "links_2", QStringLiteral("About:back"));
    QCOMPARE(_sink.opened, (QList<QUrl>{QUrl(QStringLiteral("https://tulk.example.org/")),
                                        QUrl(QStringLiteral("About:back"), QUrl::TolerantMode)}));
    QCOMPARE(page_of(d), QStringLiteral("credits"));
  }

  void system_info_is_gathered_once_with_an_opengl_renderer() {
    tulk::AboutDialog d;
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QTextBrowser* text = child<QTextBrowser>(d, "text_sysinfo");
    // Looked at once the window is up: showing the dialog must not gather anything, the visit to
    // the page does.
    QVERIFY(text->toPlainText().isEmpty());
    click_link(d, "links", QStringLiteral("about:system"));
    const QString first = text->toPlainText();
    const QStringList lines = first.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 8);  // seven lines, each ended by a line feed
    const char* heads[] = {"CPU: ", "Kernel: ", "Device: ", "Qt: ", "OpenGL Vendor: ", "OpenGL Version: ",
                           "OpenGL Renderer: "};
    for (int i = 0; i < 7; ++i) QVERIFY2(lines[i].startsWith(QString::fromLatin1(heads[i])), qPrintable(first));
    // The heading alone is 17 characters, so the line needs at least 18: a renderer must really
    // have been named. The other lines are checked for their headings alone.
    QVERIFY2(lines[6].size() > int(strlen("OpenGL Renderer: ")), qPrintable(first));
    QVERIFY(lines[7].isEmpty());
    // Replaces the gathered text. A second gathering would overwrite the marker, so finding it
    // after leaving and returning shows that the page was switched without being filled again.
    text->setPlainText(QStringLiteral("marker"));
    click_link(d, "links_4", QStringLiteral("about:back"));
    click_link(d, "links", QStringLiteral("about:system"));
    QCOMPARE(text->toPlainText(), QStringLiteral("marker"));
  }

  void the_application_keeps_one_dialog_and_opens_it_on_its_first_page() {
    QWidget parent;
    parent.show();
    // The dialogs of the other tests are locals and gone by now; one left over would spoil the
    // counts below.
    QVERIFY(about_dialogs().empty());
    tulk::Application::show_about_dialog(parent);
    const auto first = about_dialogs();
    QCOMPARE(int(first.size()), 1);
    QVERIFY(first[0]->isVisible());
    QCOMPARE(first[0]->parentWidget(), &parent);
    // Left on another page before closing, so that the last check fails unless reopening goes back
    // to the first page.
    click_link(*first[0], "links", QStringLiteral("about:licenses"));
    first[0]->close();
    tulk::Application::show_about_dialog(parent);
    const auto second = about_dialogs();
    QCOMPARE(int(second.size()), 1);
    // The same object, not just one of its kind: closing hid the dialog and the second call showed
    // it again.
    QCOMPARE(second[0], first[0]);
    QVERIFY(second[0]->isVisible());
    QCOMPARE(page_of(*second[0]), QStringLiteral("about"));
  }

 private:
  // A member, so it is there for as long as the test functions can reach the handlers registered
  // on it.
  url_sink _sink;
};

TULK_GUI_TEST_MAIN(AboutDialogTest)
#include "about_dialog_test.moc"
