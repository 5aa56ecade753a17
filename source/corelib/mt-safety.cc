/*
 * Provides the single definition of the mutex that other code sees as extern.
 */
#include "corelib/mt-safety.hh"

namespace tulk::MT_SAFETY_LOCKS {
std::mutex tmbuf;
}
