// Process-wide locks around C library calls that share hidden state.
#pragma once

#include <mutex>

namespace tulk::MT_SAFETY_LOCKS {

// Guards the C library's shared broken-down time buffer (localtime, gmtime):
// hold it from the call until the result has been copied.
extern std::mutex tmbuf;

}  // namespace tulk::MT_SAFETY_LOCKS
