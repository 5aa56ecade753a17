// SessionImpl: the hand-over once the canvas has its GL context (included
// by session-impl.hh): with connection arguments the login starts, without
// them the login dialog opens. GUI thread.
#pragma once

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_ready() {
  if (_args) {
    change_stage(SessionStage::Connecting);
    _state_man.apply_changes();
    boost::asio::post(io_ex(), [s = self()] { s->start(); });
    return;
  }
  boost::asio::post(this->ui_executor(), [s = self()] { s->display_login(); });
  this->ui_enable_action("file_open", false);
}

}  // namespace tulk::fix
