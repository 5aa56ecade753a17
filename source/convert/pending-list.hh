// The server's pending list: lines "<sequence>:<path form>\n", ascending.
//
// read_pending parses a whole answer body: every line whose path form
// parses advances the sequence number; cube ids are returned only when they
// name a real cube of the image (channel below spp, x/y/z multiples of the
// cube size inside the image), others are dropped with a debug line. A line
// not starting with a number and ':' throws "line err2"; nothing of the
// body is used then; a stream that fails before its end throws "err read
// line". Pure function, any thread.
#pragma once

#include "convert/job-id.hh"

#include <cstdint>
#include <istream>
#include <string_view>
#include <vector>

namespace tulk::convert {

struct cube_grid {
  std::uint32_t nx = 0, ny = 0, nz = 0;
  std::uint32_t cx = 1, cy = 1, cz = 1;
  std::uint16_t spp = 1;

  bool holds(const job_id& id) const noexcept {
    return id.ch < spp && id.x < nx && id.y < ny && id.z < nz && id.x % cx == 0 && id.y % cy == 0 &&
           id.z % cz == 0;
  }
};

// Returns the cube ids in list order; seq becomes the last parsed line's
// number (unchanged when none parsed).
std::vector<job_id> read_pending(std::istream& body, const cube_grid& grid, std::uint64_t& seq);
std::vector<job_id> read_pending(std::string_view body, const cube_grid& grid, std::uint64_t& seq);

}  // namespace tulk::convert
