// The rendering scale codes offered by the Quality dialog. A code c stands
// for the factor c + 1 when c >= 0 and 1 / (1 - c) when c < 0; the code is
// what the session and the settings get. No state; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace tulk::fix {

inline constexpr std::array<std::int32_t, 6> SCALE_FACTORS{0, 1, 2, 3, 5, 7};

constexpr double scale_factor_of(std::int32_t code) noexcept {
  return code >= 0 ? code + 1.0 : 1.0 / (1.0 - code);
}

// The index into SCALE_FACTORS of the factor nearest to code's (by the
// ratio; the first of two equally near ones).
std::size_t nearest_scale(std::int32_t code) noexcept;

}  // namespace tulk::fix
