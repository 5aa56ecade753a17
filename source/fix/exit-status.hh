// The exit status of tulk-fix beyond the event loop's own: 1 once a window
// was ended by a critical-error box or by Close in a retry box. GUI thread.
#pragma once

namespace tulk::fix {

void note_failed_end() noexcept;
// The loop's result, or 1 after a failed end when the loop gave 0.
int final_status(int loop_result) noexcept;

}  // namespace tulk::fix
