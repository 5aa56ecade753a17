// Built by install_test.py against the installed headers and library only:
// makes the Application, the dialogs and a range widget, then ends.
#include "guilib/about-dialog.hh"
#include "guilib/application.hh"
#include "guilib/login-dialog.hh"
#include "guilib/password-dialog.hh"
#include "guilib/range-widget.hh"

#include <boost/asio/post.hpp>

#include <cstdio>

int main() {
  tulk::Application::use app;
  tulk::login_dialog login;
  tulk::PasswordDialog password(QStringLiteral("Authentication Required"), QStringLiteral("h:1/r"), QString());
  tulk::AboutDialog about;
  tulk::range_widget range;
  range.set_state({0.25, 0.5, 0, 1});
  boost::asio::post(tulk::Application::instance()->get_executor(), [] { QCoreApplication::quit(); });
  const int code = tulk::Application::exec();
  std::printf("range %.2f %.2f exit %d\n", range.lower(), range.upper(), code);
  return code;
}
