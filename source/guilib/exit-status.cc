/*
 * Holds one process-wide failure flag that, once set, stays set and turns a loop result of 0 into
 * 1.
 */
#include "guilib/exit-status.hh"

namespace tulk {
namespace {
bool failed_end = false;
}

void note_failed_end() noexcept { failed_end = true; }
bool ended_by_failure() noexcept { return failed_end; }
int final_status(int loop_result) noexcept { return loop_result != 0 ? loop_result : failed_end ? 1 : 0; }

}  // namespace tulk
