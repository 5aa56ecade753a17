// Guards the construction of the Qt application object: while it lives,
// Qt's messages are held back, and the fatal message Qt gives when no
// display (platform plugin) can be used ends the process with one
// "error: " line and status 1 instead of an abort. When it goes, the held
// messages are handed to the previous handler. Only one may live at a
// time; it belongs to the thread that constructs the application.
#pragma once

#include <QtGlobal>

namespace tulk::application_PRIV {

class display_guard {
 public:
  display_guard();
  ~display_guard();
  display_guard(const display_guard&) = delete;
  display_guard& operator=(const display_guard&) = delete;

 private:
  QtMessageHandler _previous;
};

}  // namespace tulk::application_PRIV
