// Alignment of two flattened trees by dynamic programming over the table
// of entry pairs: the cost of the best alignment ("score", cable length
// times distance, summed), the cable length of both trees it matches and
// the length it leaves unmatched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "brief/serialize.hh"

namespace tulk::brief {

// The most memory one table may take.
inline constexpr std::uint64_t kGridMemoryLimit = std::uint64_t{4} << 30;

// Throws std::runtime_error, before anything is allocated, when the table
// of rows x cols entry pairs needs more than kGridMemoryLimit bytes.
void check_grid_size(std::uint64_t rows, std::uint64_t cols);

// Stores in out1 the distance of b to the segment from a to c (length la)
// and in out2 the distance of a to the segment from b to d (length lb).
void calcDist1(const vec3<double>& a, const vec3<double>& b, const vec3<double>& c, const vec3<double>& d, double la,
               double lb, double& out1, double& out2);

// Aligns a with b (neither empty). Appends the aligned entry pairs (entry
// of a, entry of b) to matches, breadth first from (0, 0). Throws as
// check_grid_size.
void calcDist(const SerializedNeuron& a, const SerializedNeuron& b, std::vector<std::pair<std::size_t, std::size_t>>& matches,
              double& score, double& match, double& nomatch);

}  // namespace tulk::brief
