// Creates the Application and reports that it got a display: started
// without one by no_display_test.py, which expects one "error: " line and
// status 1 instead.
#include "guilib/application.hh"

#include <cstdio>

int main() {
  tulk::Application::use app;
  std::printf("display: %s\n", qPrintable(QGuiApplication::platformName()));
  return 0;
}
