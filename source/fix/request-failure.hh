// A failed request as the editor's and the proofreader's boxes tell it:
// a network failure (the result holds an error code) or a refusal (a
// captured exception), with its text. Any thread; Qt-free.
#pragma once

#include <string>

#include "corelib/failure-text.hh"
#include "corelib/likely.hh"

namespace tulk::fix {

struct failure {
  bool network = false;
  std::string text;
};

// r must have failed.
template <class T>
failure failure_of(const likely<T>& r) {
  return {!r.has_exception(), failure_text(r)};
}

}  // namespace tulk::fix
