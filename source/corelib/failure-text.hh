// The reason of a failed tulk::likely for messages and debug lines: the
// captured exception's text, or the error code's message. Any thread; a
// failed result is required (has_value() false).
#pragma once

#include <exception>
#include <string>

#include "corelib/likely.hh"

namespace tulk {

// unknown: the text for a captured exception that is no std::exception.
template <class T>
std::string failure_text(const likely<T>& r, const char* unknown = "unknown error") {
  if (!r.has_exception()) return r.error().message();
  try {
    std::rethrow_exception(r.exception());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return unknown;
  }
}

}  // namespace tulk
