// The connection arguments of one proofreading session: filled by the
// command line (command-line.hh) or by the login dialog, then moved into
// the window. A plain value; no threads, no errors.
#pragma once

#include <cstdint>
#include <string>

namespace tulk::proofread {

struct window_args {
  std::string user;
  std::string password;  // may stay empty: it is asked for then
  std::string host;
  std::uint16_t port = 0;  // 0: not known yet
  std::string repo;
  bool examine_enabled = false;
};

}  // namespace tulk::proofread
