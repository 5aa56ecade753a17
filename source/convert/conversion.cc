#include "convert/conversion.hh"

#include "corelib/print.hh"

namespace tulk::convert {

// The preparation scan and the conversion engine are not part of this
// build yet; the command line, its checks and the single-file modes are.
void prepare_conversion(SplitArgs&, const std::filesystem::path&, unsigned, std::uint64_t) {
  report("the conversion of slice stacks is not available in this build");
}

void resume_conversion(const std::filesystem::path&, const std::optional<std::filesystem::path>&, unsigned,
                       std::uint64_t, ServerArgs&&, cube_enc_opts) {
  report("the conversion of slice stacks is not available in this build");
}

}  // namespace tulk::convert
