#include "brief/swc-read.hh"

#include <stdexcept>

namespace tulk::brief {

void check_swc_load(swc_load_error e) {
  switch (e) {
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

void read_swc(const std::string& path, SwcData& into) { check_swc_load(load_swc_file(path, into)); }

}  // namespace tulk::brief
