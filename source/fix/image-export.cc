#include "fix/image-export.hh"

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "corelib/output-file.hh"

namespace tulk::fix {

void write_image(const std::string& path, const cube& c, const cube_info& info) {
  try {
    write_output_file(path, output_file_options{}, [&](std::ostream& os) {
      nrrd_output out(os, true);
      out.finish(c, &info.xform);
    });
  } catch (const output_file_error& e) {
    if (e.where() == output_file_error::stage::open) throw std::runtime_error("Cannot open file");
    throw std::runtime_error("Failed to close file.");
  }
}

std::string image_file_name(std::string path) {
  if (!path.empty() && std::filesystem::path(path).extension().empty()) path += ".nrrd";
  return path;
}

}  // namespace tulk::fix
