// The resumable conversion of a TIFF stack: preparation of the work folder
// and its state file, then the run that converts and uploads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "convert/args.hh"

namespace tulk::convert {

// Scans the slices and writes the work folder's state (prepare.cc);
// throws on failure.
void prepare_conversion(SplitArgs& args, const std::filesystem::path& workdir, unsigned jobs,
                        std::uint64_t budget);

// Runs the conversion of a prepared work folder until it is done or stopped
// (SIGINT: the needed cubes are finished first; a second SIGINT within 2 s
// or SIGTERM: at once); throws the run's failure.
void resume_conversion(const std::filesystem::path& workdir, const std::optional<std::filesystem::path>& tiled,
                       unsigned jobs, std::uint64_t budget, ServerArgs&& server, cube_enc_opts opts);

}  // namespace tulk::convert
