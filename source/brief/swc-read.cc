/*
 * Turns the loader's error codes into exceptions, so a caller of read_swc that gets control back
 * normally knows that no error was reported.
 */
#include "brief/swc-read.hh"

#include <stdexcept>

namespace tulk::brief {

void check_swc_load(swc_load_error e, const std::string& why) {
  switch (e) {
    case swc_load_error::none:
      return;
    // Only this case passes why on; the other two throw a fixed text.
    case swc_load_error::unreadable:
      throw std::runtime_error(swc_unreadable_message("Failed to read swc file.", why));
    case swc_load_error::dup_node:
      throw std::runtime_error("dup node");
    case swc_load_error::invalid_parent:
      throw std::runtime_error("invalid parent id");
  }
}

void read_swc(const std::string& path, SwcData& into) {
  std::string why;
  const swc_load_error e = load_swc_file(path, into, &why);
  check_swc_load(e, why);
}

}  // namespace tulk::brief
