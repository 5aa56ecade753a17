// The about dialog's private part: its form and whether the system
// information has been gathered.
#pragma once

#include "guilib/about-dialog.hh"
#include "ui_about_dialog.h"

namespace tulk {

struct AboutDialog::PRIV : Ui_about_dialog {
  bool sysinfo_filled = false;

  // Fills page sysinfo once; the dialog gives the window to draw on.
  void setup_sysinfo(QWidget& window);
};

}  // namespace tulk
