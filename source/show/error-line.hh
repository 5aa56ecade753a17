// One "error: ..." line on standard error, written in a single call: the
// script thread and the pool write there too, and a line cut by another
// thread's write reads as two wrong lines.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace tulk::show {

template <class... Parts>
void print_error_line(const Parts&... parts) {
  std::ostringstream line;
  line << "error: ";
  (line << ... << parts);
  line << '\n';
  const std::string text = line.str();
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

}  // namespace tulk::show
