// Time limits that the environment may set, in seconds (fractions
// allowed), for operators and for tests that cannot wait for the defaults.
#pragma once

#include <chrono>

namespace tulk {

// The variable's value, or fallback when it is unset or empty; a value
// that is not a number of seconds above 0 (at most a day) is ignored with
// a warning on stderr.
std::chrono::milliseconds seconds_setting(const char* variable, std::chrono::milliseconds fallback);

}  // namespace tulk
