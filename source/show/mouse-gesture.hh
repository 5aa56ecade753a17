// The canvas's gesture state: which button started a gesture, how many
// buttons are held, where the press was, and what a release amounts to.
// Plain value, GUI thread; nothing here touches the camera.
//
// Modes: 0 idle; 1 right click; 2 shift+right click (re-centre); 3 left:
// rotate or pick; 4 shift+left: pan or pick-and-centre; 5 middle: zoom
// drag; 6 shift+middle click (reset zoom); 7 ignore until all buttons are
// up (Control with any button, other buttons, repeated presses).
#pragma once

#include <cstdint>

namespace tulk::show {

enum class Click { none, menu, recenter, show, show_center, reset_radius };

struct MouseState {
  std::int32_t mode = 0;
  std::uint32_t button = 0;
  std::int32_t press_cnt = 0;
  double x = 0, y = 0;

  // A press; returns the mode a gesture starts in, or 0 when the press
  // joined a running gesture.
  std::int32_t press(std::uint32_t b, double px, double py, bool shift, bool control, bool single);
  // A release; a click is a release of the starting button less than 3
  // logical pixels from the press.
  Click release(std::uint32_t b, double px, double py);
};

}  // namespace tulk::show
