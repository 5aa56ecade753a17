// The name of one output file of a conversion: a cube of channel ch at
// voxel (x, y, z), or the channel's maximum-intensity or mean volume. Its
// path form names the file in the state file's log, on the server and in
// the catalog: "ch00webm/z00000128/y00000000.x00000256.webm",
// "ch00-mip.webm", "ch00-avg.webm". Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulk::convert {

struct job_id {
  std::uint32_t x = 0, y = 0, z = 0;
  std::uint16_t ch = 0;
  std::uint16_t _type = 0;  // 0 none, 1 cube, 2 MIP volume, 3 AVG volume

  // Accepts exactly the texts format gives.
  bool parse(std::string_view text);
  std::string format() const;
  bool operator==(const job_id&) const = default;
};

struct job_id_hash {
  std::size_t operator()(const job_id& j) const noexcept;
};

}  // namespace tulk::convert
