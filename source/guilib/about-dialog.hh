// The "About" window of the desktop programs: icon, name, version, a one
// line description, copyright and licence, and links to the pages Credits,
// Licenses and System Info inside the dialog and to the home page.
//
// Links: "about:credits", "about:licenses", "about:system" and "about:back"
// switch pages (the system information is gathered once, on first view);
// "license:" links do nothing; any other address goes to the desktop's
// URL handler. Application::show_about_dialog keeps one instance.
//
// Ownership: owns its form; the parent owns the dialog, which is not
// deleted when closed. Threads: the GUI thread only. Errors: without an
// OpenGL context the OpenGL lines stay empty.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace tulk {

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  struct PRIV;

  explicit AboutDialog(QWidget* parent = nullptr);
  ~AboutDialog() override;

  // Shows the first page again.
  void reset_page();

 private slots:
  void on_links_linkActivated(const QString& link);
  void on_links_2_linkActivated(const QString& link);
  void on_links_3_linkActivated(const QString& link);
  void on_links_4_linkActivated(const QString& link);

 private:
  void follow(const QString& link);

  std::unique_ptr<PRIV> _priv;
};

}  // namespace tulk
