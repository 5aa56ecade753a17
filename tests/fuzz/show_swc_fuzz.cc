// SWC files as the viewer reads them into its node table, compared and
// probed for loops: an odd first byte makes the input's second half a
// reference file. A table or a load_failure.
#include <cstdlib>

#include "show/swc-load.hh"
#include "temp-file.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool with_reference = data[0] & 1;
  const std::size_t shown = with_reference ? (size - 1) / 2 : size - 1;
  const std::string a = tulk_fuzz::write_temp("shown.swc", data + 1, shown);
  const std::string b = tulk_fuzz::write_temp("reference.swc", data + 1 + shown, size - 1 - shown);
  tulk::show::NodeTable nodes;
  try {
    tulk::show::SwcLoader loader(nodes, with_reference);
    loader.reserve_for({a});
    loader.read_shown(a);
    if (with_reference) loader.read_reference(b);
    loader.compare();
    if (loader.probe_loops() < 0) std::abort();
    loader.bounds();
  } catch (const tulk::show::load_failure&) {
  }
  return 0;
}
