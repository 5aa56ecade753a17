// Why the proofreading canvas could not start: std::error_code values of
// the process-wide "canvas" category.
//
// canvas_errc names the failures known in advance. canvas_failure(text)
// turns any other failure (a shader log, an incomplete framebuffer) into a
// code whose message is that text: the category keeps each distinct text
// once, for the life of the process, so a code stays readable wherever it
// travels. Threads: any (the text table is locked).
#pragma once

#include <string>
#include <system_error>

namespace tulk::proofread {

enum class canvas_errc { old_context = 1, no_context };

const std::error_category& canvas_category() noexcept;
inline std::error_code make_error_code(canvas_errc e) noexcept { return {static_cast<int>(e), canvas_category()}; }

std::error_code canvas_failure(const std::string& text);

}  // namespace tulk::proofread

template <>
struct std::is_error_code_enum<tulk::proofread::canvas_errc> : std::true_type {};
