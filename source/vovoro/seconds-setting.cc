/*
 * Reads a time limit in seconds from the environment and gives it in whole milliseconds.
 */
#include "vovoro/seconds-setting.hh"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "corelib/print.hh"

namespace tulk {

std::chrono::milliseconds seconds_setting(const char* variable, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  // Negated so that "nan", which strtod accepts and which compares false with everything, is
  // refused too.
  if (errno || *end || !(seconds > 0) || seconds > 86400) {
    std::cerr << str_glue("warning: ", variable, " `", text, "' ignored (seconds, above 0)\n").str() << std::flush;
    return fallback;
  }
  // 0.0004 seconds would be cut to 0 ms; it becomes 1 instead.
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000)));
}

}  // namespace tulk
