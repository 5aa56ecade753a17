// The gzip form of a stored patch: one gzip member (deflate level 5,
// memory level 9, filtered strategy) followed by zero bytes up to a
// multiple of 512. Readers stop at the member's end.
//
// Errors: compress_zlib throws std::runtime_error naming the zlib step;
// decompress_zlib throws std::system_error (io_errc::stream) for data that
// is not gzip. Plain functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tulk::trace {

// The length of every compressed patch is a multiple of this.
inline constexpr std::size_t kZlibBlock = 512;

std::vector<std::uint8_t> compress_zlib(const void* data, std::size_t n);

// Inflates v into dest; true when the member holds exactly n bytes. More
// bytes, fewer, or a member cut short: false (dest then holds what fitted).
bool decompress_zlib(void* dest, std::size_t n, const std::vector<std::uint8_t>& v);

}  // namespace tulk::trace
