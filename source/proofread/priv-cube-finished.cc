// The cube builder's callback: progress on the status bar, and the wait
// armed again for the next report.
#include <QProgressBar>

#include "corelib/print.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::PRIV::cubeFinished(std::error_code ec, int progress) {
  if (ec) print("error load cube: ", ec.message());
  if (_window && _progr) {
    // 1001: every pending load finished.
    _progr->setVisible(progress <= 1000);
    if (progress <= 1000) _progr->setValue(progress);
  }
  arm_cube_wait();
}

}  // namespace tulk::proofread
