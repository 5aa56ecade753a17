// The exit status of a desktop program beyond its event loop's own: 1 once
// a window was ended by a critical-error box or by Close in a retry box,
// although the loop itself ends with 0. GUI thread.
//
//   if (failed) tulk::note_failed_end();      // the box's window closes
//   return tulk::final_status(tulk::Application::exec());
#pragma once

namespace tulk {

void note_failed_end() noexcept;
bool ended_by_failure() noexcept;
// The loop's result, or 1 after a failed end when the loop gave 0.
int final_status(int loop_result) noexcept;

}  // namespace tulk
