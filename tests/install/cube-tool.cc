// A program outside the tree, built against the install tree only: loads a
// cube file (.nrrd, .v3draw, .v3dpbd, ...) and writes it as NRRD.
//   cube-tool <input> <output.nrrd> raw|gzip
// Prints "type <code> sizes <w> <h> <d>"; errors go to stderr, exit 1.
#include <corelib/cube-loader.hh>
#include <corelib/cube.hh>
#include <corelib/streambuf.hh>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: cube-tool <input> <output.nrrd> raw|gzip\n";
    return 1;
  }
  try {
    const std::string in = argv[1];
    auto file = tulk::make_streambuf(in.c_str());
    auto loader = tulk::make_cube_loader(in, *file);
    if (!loader || !loader->valid()) {
      std::cerr << "Cannot read file: " << in << "\n";
      return 1;
    }
    auto s = loader->sizes();
    tulk::cube c(loader->type(), {std::uint32_t(s[0]), std::uint32_t(s[1]), std::uint32_t(s[2])});
    loader->load(c.data(), std::int64_t(c.ystride()), std::int64_t(c.zstride()));
    std::cout << "type " << static_cast<unsigned>(c.type()) << " sizes " << s[0] << " " << s[1] << " " << s[2]
              << "\n";

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    tulk::nrrd_output nrrd(out, std::string(argv[3]) == "gzip");
    out << "# cube-tool\n";
    nrrd.finish(c);
    out.close();
    if (!out) throw std::runtime_error("Failed to close file.");
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
