#include "brief/swc-read.hh"

#include <stdexcept>

namespace tulk::brief {

void read_swc(const std::string& path, SwcData& into) {
  switch (load_swc_file(path, into)) {
    case swc_load_error::none:
      return;
    case swc_load_error::unreadable:
      throw std::runtime_error("Failed to read swc file.");
    case swc_load_error::dup_node:
      throw std::runtime_error("dup node");
    case swc_load_error::invalid_parent:
      throw std::runtime_error("invalid parent id");
  }
}

}  // namespace tulk::brief
