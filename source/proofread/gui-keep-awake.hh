// Keeps the GUI thread's event loop from going to sleep while an own commit
// is in flight, so that its finishing step, posted from the io thread, runs
// as it lands rather than after the thread's wake-up (about a tenth of a
// millisecond, as much as the commit's own staging and apply). A timer of
// zero interval makes the loop poll without blocking; input, paints and
// other events are served in between as usual; nothing but timing changes.
//
//   _gui_awake.emplace(std::chrono::milliseconds(2));  // start step
//   ...
//   _gui_awake.reset();                               // finishing step
//
// Ownership: the guard owns its timer. Threads: made, polled and ended on
// the GUI thread. Cost: that thread's core while it lasts, so the limit
// stays short. Errors: none.
#pragma once

#include <QTimer>

#include <chrono>

namespace tulk::proofread {

class gui_keep_awake {
 public:
  explicit gui_keep_awake(std::chrono::steady_clock::duration limit)
      : _end(std::chrono::steady_clock::now() + limit) {
    _timer.setInterval(0);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      if (std::chrono::steady_clock::now() >= _end) _timer.stop();
    });
    _timer.start();
  }
  gui_keep_awake(const gui_keep_awake&) = delete;
  gui_keep_awake& operator=(const gui_keep_awake&) = delete;

 private:
  QTimer _timer;
  std::chrono::steady_clock::time_point _end;
};

}  // namespace tulk::proofread
