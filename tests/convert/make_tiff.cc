// Test helper: writes one TIFF fixture (tiff-fixture.hh) from key=value
// words, for the black-box tests:
//   make_tiff out.tif width=40 height=30 bps=8 spp=3 separate=1 tile=16x16
//             rps=8 compression=8 photometric=2 pages=3 corrupt=2 desc=text
//             smooth=1 first=5
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tiff-fixture.hh"

// Exits with 2 on a missing path or an unknown key, before the output file is opened, with 1 when
// the write throws and with 0 on success. Keys that are not given keep the defaults of
// tiff_params; a repeated key takes its last value.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_tiff <out> key=value...\n");
    return 2;
  }
  convert_test::tiff_params t;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    // A word without '=' is all key: find gives npos, so substr(0, npos) takes the whole word and
    // v is empty. The number is then 0, so a bare "smooth" sets the flag to false.
    const std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    const unsigned long n = std::strtoul(v.c_str(), nullptr, 10);
    if (k == "width") t.width = static_cast<std::uint32_t>(n);
    else if (k == "height") t.height = static_cast<std::uint32_t>(n);
    else if (k == "bps") t.bps = static_cast<std::uint16_t>(n);
    else if (k == "spp") t.spp = static_cast<std::uint16_t>(n);
    else if (k == "separate") t.separate = n != 0;
    else if (k == "tile") {
      t.tile_w = static_cast<std::uint32_t>(n);
      // strtoul stops at the 'x', so n already holds the width: "tile=16x32" gives 16 and 32. With
      // no 'x', npos + 1 wraps to 0 and the whole value is parsed again, so "tile=16" means 16x16.
      t.tile_h = static_cast<std::uint32_t>(std::strtoul(v.substr(v.find('x') + 1).c_str(), nullptr, 10));
    } else if (k == "rps") t.rows_per_strip = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "compression") t.compression = static_cast<std::uint16_t>(n);
    else if (k == "photometric") t.photometric = static_cast<std::uint16_t>(n);
    else if (k == "signed") t.sample_format = n ? 2 : 1;
    else if (k == "pages") t.pages = static_cast<std::uint32_t>(n);
    else if (k == "big") t.big = n != 0;
    else if (k == "corrupt") t.corrupt_strip = static_cast<int>(n);
    else if (k == "desc") t.description = v;
    else if (k == "smooth") t.smooth = n != 0;
    else if (k == "first") t.first_page = static_cast<std::uint32_t>(n);
    else {
      std::fprintf(stderr, "make_tiff: unknown key %s\n", k.c_str());
      return 2;
    }
  }
  try {
    convert_test::write_tiff(argv[1], t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
