// The external cube filter: a user's command that turns a raw NRRD stream
// of one block into a WebM file.
//
// The command line is the filter text plus " --cq-level=N", " --cpu-used=N",
// " --threads=N" and " --passes=N" for the options given; it is split into
// words at blanks (double quotes group a word) and looked up on PATH. The
// child runs in a process group of its own with only descriptors 0 to 2
// open (its stderr is ours). It gets "NRRD0004", "# convert temp file" and
// the rest of the header and the voxels on stdin, and must answer with a
// line holding the file's length L in decimal, then exactly L bytes. Its
// output is read while its input is written, so a filter may stream.
//
// Errors (std::runtime_error): "failed to launch", "error read chk",
// "error parse chk", "error read", "error write file", "error validate chk",
// "retcode nonzero"; dropped_at_stop when opts.stop is requested while the
// filter works: its process group is killed. The child is always waited
// for.
// Threads: launches are serialised by _fork_mtx; the rest runs in parallel.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "convert/args.hh"
#include "convert/webm-mux.hh"

namespace tulk::convert {

extern std::mutex _fork_mtx;

// The command's words: split at blanks, "..." groups (quotes removed).
std::vector<std::string> split_command(const std::string& text);

// The command line with the encoder options appended.
std::string filter_command(const cube_enc_opts& opts);

template <class T>
void convert_webm_filter(mkv_writer& out, const T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d,
                         const cube_enc_opts& opts);

extern template void convert_webm_filter<std::uint8_t>(mkv_writer&, const std::uint8_t*, std::uint32_t,
                                                       std::uint32_t, std::uint32_t, const cube_enc_opts&);
extern template void convert_webm_filter<std::uint16_t>(mkv_writer&, const std::uint16_t*, std::uint32_t,
                                                        std::uint32_t, std::uint32_t, const cube_enc_opts&);

}  // namespace tulk::convert
