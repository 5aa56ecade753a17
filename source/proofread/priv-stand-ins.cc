// The cube builder's wait and callback, the cube request and the channel
// centre, as far as the window's set-up needs them: the builder's progress
// on the status bar, the wait armed again after each report.
#include <QProgressBar>

#include "corelib/print.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::PRIV::wait_cube() {
  _cube_builder->async_wait([weak = weak_from_this()](const std::error_code& ec, int progress) {
    if (auto self = weak.lock()) self->cubeFinished(ec, progress);
  });
}

void Window::PRIV::cubeFinished(const std::error_code& ec, int progress) {
  if (ec) print("error load cube: ", ec.message());
  if (_window && _progr) {
    // 1001: every pending load finished.
    _progr->setVisible(progress <= 1000);
    if (progress <= 1000) _progr->setValue(progress);
  }
  wait_cube();
}

// The cube around the current position is asked for by the seed workflow,
// which this set-up does not run yet.
void Window::PRIV::startDownloadCube() { print("download cube: channel ", _closeup_ch); }

void Window::PRIV::calc_center(fix::Position& pos, std::size_t channel) {
  const cube_info& info = _cube_infos[channel - 1];
  const std::array<double, 3> half{info.sizes[0] * 0.5, info.sizes[1] * 0.5, info.sizes[2] * 0.5};
  const std::array<double, 3> w = info.xform.to_world(half);
  const node_attr p(w[0], w[1], w[2]);
  pos.x = p.ipos[0];
  pos.y = p.ipos[1];
  pos.z = p.ipos[2];
  pos.flags = 1;
}

}  // namespace tulk::proofread
