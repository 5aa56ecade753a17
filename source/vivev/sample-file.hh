// Training sample files: the labelled image patches that --sample collects
// and --train reads.
//
// Format (the core serializer's encoding; no magic, no version, nothing
// after the last record): the record count as an unsigned LEB128, then per
// record the 32-bit label zigzag-coded as LEB128 (-1, 0, 1 are the bytes
// 01, 00, 02), the data length as LEB128, the data. The data is one patch
// (36864 floats, little-endian, 147456 bytes) as compress_zlib writes it.
//
// Errors: save throws std::runtime_error "failed to write"; load throws
// "failed to read" for a stream that failed or a read error, and answers
// false for a file that ends early or holds bytes no writer produces.
// load never reserves from a count it has not seen the bytes for: the
// list grows as records decode. No shared state; any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace tulk::trace {

// One labelled patch. The trainer looks only at the label's sign; the
// sample mode writes -1 (background), 0 (two neurites near) and 1 (one).
struct CompressedSample {
  std::vector<std::uint8_t> data;
  std::int32_t label = 0;
};

// Writes the whole file at the stream's position. Always true.
bool save(const std::vector<CompressedSample>& samples, std::ostream& out);
// Replaces samples with the file's records; true when every announced
// record was read. The stream is left right after the last record.
bool load(std::vector<CompressedSample>& samples, std::istream& in);

}  // namespace tulk::trace
