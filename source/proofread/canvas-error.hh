// Why the proofreading canvas could not start: std::error_code values of
// the process-wide "canvas" category. Any thread.
#pragma once

#include <system_error>

namespace tulk::proofread {

enum class canvas_errc { old_context = 1, no_context };

const std::error_category& canvas_category() noexcept;
inline std::error_code make_error_code(canvas_errc e) noexcept { return {static_cast<int>(e), canvas_category()}; }

}  // namespace tulk::proofread

template <>
struct std::is_error_code_enum<tulk::proofread::canvas_errc> : std::true_type {};
