/*
 * Follows one gesture from its first press to its last release and tells clicks from drags. press
 * picks the mode from button and modifiers, and release turns it into a Click if the pointer has
 * hardly moved. press_cnt decides when the state is idle again.
 */
#include "show/mouse-gesture.hh"

namespace tulk::show {
namespace {

std::int32_t mode_for(std::uint32_t b, bool shift, bool control) {
  if (control || b < 1 || b > 3) return 7;
  switch (b) {
    case 3:
      return shift ? 2 : 1;
    case 2:
      return shift ? 6 : 5;
    default:
      return shift ? 4 : 3;
  }
}

Click click_of(std::int32_t mode) {
  switch (mode) {
    case 1:
      return Click::menu;
    case 2:
      return Click::recenter;
    case 3:
      return Click::show;
    case 4:
      return Click::show_center;
    case 6:
      return Click::reset_radius;
    default:
      return Click::none;
  }
}

}  // namespace

std::int32_t MouseState::press(std::uint32_t b, double px, double py, bool shift, bool control, bool single) {
  if (mode == 0) {
    mode = mode_for(b, shift, control);
    button = b;
    press_cnt = 1;
    x = px;
    y = py;
    return mode;
  }
  // A repeated press is not counted, but it moves the gesture to mode 7, so its release gives no
  // click.
  if (single)
    ++press_cnt;
  else if (mode != 7)
    mode = 7;
  return 0;
}

Click MouseState::release(std::uint32_t b, double px, double py) {
  // A release whose press never reached us counts no further down.
  if (press_cnt > 0) --press_cnt;
  if (mode == 0) return Click::none;
  if (mode == 7) {
    if (press_cnt == 0) mode = 0;
    return Click::none;
  }
  if (b != button) {
    // The last held button is not the starting one: the gesture ends.
    if (press_cnt == 0) mode = 0;
    return Click::none;
  }
  const double dx = px - x, dy = py - y;
  // Compares squares: an offset of (2, 2) gives 8, a click; (3, 0) gives 9, none.
  const Click c = dx * dx + dy * dy < 9 ? click_of(mode) : Click::none;
  // Buttons still held must not start or end a click of their own.
  mode = press_cnt > 0 ? 7 : 0;
  return c;
}

}  // namespace tulk::show
