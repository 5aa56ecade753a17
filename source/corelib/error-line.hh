// error_line(parts...): one line (the parts formatted as print() formats
// them, then LF) written to stderr in one piece, whatever TULK_DEBUG says.
// It takes the debug lines' lock, so another thread's debug line never
// splits it, as two insertions into std::cerr can be split.
//
//   tulk::error_line("search failed: ", text);
//
// Threads: any. Errors: none (a failed write is lost, as stderr's are).
#pragma once

#include <string>

#include "corelib/print.hh"

namespace tulk {

// Defined beside the debug lines (print.cc), whose lock it shares.
void _do_error_line(const std::string& text);

template <class... Args>
void error_line(const Args&... args) {
  _do_error_line(_printToString(args...));
}

}  // namespace tulk
