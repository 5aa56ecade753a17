/*
 * Fills the form's labels once in the constructor, then turns link clicks into page changes. The
 * link labels carry HTML anchors whose address names a page or an outside target, and the four
 * click slots all pass that address to one dispatcher, which moves the stacked widget or calls the
 * desktop.
 */
#include "guilib/about-dialog.hh"

#include "corelib/home-page.hh"
#include "guilib/detail/about-priv.hh"

#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QStringList>
#include <QUrl>

namespace tulk {
namespace {

QString link(const QString& title, const QString& address) {
  const bool inner = address.startsWith(QLatin1String("about:"));
  // The three-argument arg() substitutes in one pass, so a percent sign in a title or address is
  // not expanded again. For "about:credits" the third part is empty; the home page gets the small
  // icon.
  return QStringLiteral("<a href='%2'><span>%1</span></a>%3")
      .arg(title, address,
           inner ? QString() : QStringLiteral(" <img src=':/images/ext-link.svg' width='8' height='8'>"));
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent), _priv(std::make_unique<PRIV>()) {
  _priv->setupUi(this);
  _priv->app_icon->setPixmap(QApplication::windowIcon().pixmap(128, 128));
  const QStringList links{
      link(tr("Credits"), QStringLiteral("about:credits")),
      link(tr("Licenses"), QStringLiteral("about:licenses")),
      link(tr("System Info"), QStringLiteral("about:system")),
      link(tr("Homepage"), QStringLiteral(TULK_HOMEPAGE)),
  };
  _priv->links->setText(links.join(QStringLiteral("<br />")));
  _priv->app_name->setText(tr("Tulk"));
  _priv->app_version->setText(QStringLiteral(TULK_VERSION));
  _priv->app_comment->setText(tr("Tulk accelerates projectome reconstruction"));
  _priv->app_copyright->setText(tr("Copyright (C) 2026 the Tulk authors"));
  _priv->app_license->setText(
      tr("This program comes with ABSOLUTELY NO WARRANTY; see the <a href='license:tulk'>license</a>."));
}

// Defaulted here because the header only declares PRIV, and unique_ptr needs the complete type to
// delete it.
AboutDialog::~AboutDialog() = default;

void AboutDialog::reset_page() { _priv->stackedWidget->setCurrentWidget(_priv->about); }

// Qt connects these slots by name: on_links_2_linkActivated belongs to the label links_2, so
// renaming either one breaks the link.
void AboutDialog::on_links_linkActivated(const QString& link) { follow(link); }
void AboutDialog::on_links_2_linkActivated(const QString& link) { follow(link); }
void AboutDialog::on_links_3_linkActivated(const QString& link) { follow(link); }
void AboutDialog::on_links_4_linkActivated(const QString& link) { follow(link); }

void AboutDialog::follow(const QString& link) {
  static const QLatin1String about_prefix("about:");
  if (link.startsWith(about_prefix)) {
    // "about:credits" loses its six-character prefix and leaves "credits".
    const QString page = link.mid(about_prefix.size());
    if (page == QLatin1String("credits")) {
      _priv->stackedWidget->setCurrentWidget(_priv->credits);
    } else if (page == QLatin1String("licenses")) {
      _priv->stackedWidget->setCurrentWidget(_priv->licenses);
    } else if (page == QLatin1String("system")) {
      // Filled before the switch, so the page never appears without its text.
      _priv->setup_sysinfo(*this);
      _priv->stackedWidget->setCurrentWidget(_priv->sysinfo);
    } else if (page == QLatin1String("back")) {
      _priv->stackedWidget->setCurrentWidget(_priv->about);
    }
    // An unknown page name also ends here, leaving the current page and never reaching the
    // desktop.
    return;
  }
  if (link.startsWith(QLatin1String("license:"))) return;
  QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode));
}

}  // namespace tulk
