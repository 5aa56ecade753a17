/*
 * Keeps failure texts in a growing table so that a plain integer code can stand for each of them.
 * canvas_failure finds or appends its text and returns the index plus 100; message() tries the two
 * fixed codes first and then maps the number back to its text. Entries are never removed or
 * reordered, which keeps codes already handed out valid.
 */
#include "proofread/canvas-error.hh"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tulk::proofread {
namespace {

// Codes of canvas_failure start here; below are the canvas_errc values.
constexpr int first_text_code = 100;

class canvas_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "canvas"; }

  std::string message(int code) const override {
    switch (code) {
      case static_cast<int>(canvas_errc::old_context):
        return "OpenGL 3.3 Core not available.";
      case static_cast<int>(canvas_errc::no_context):
        return "No OpenGL context";
      default:
        break;
    }
    const std::lock_guard lock(_mutex);
    const auto i = static_cast<std::size_t>(code - first_text_code);
    if (code >= first_text_code && i < _texts.size()) return _texts[i];
    return "Unknown canvas error";
  }

  // The first text gets 100 and the third 102; a repeated text gets its earlier code.
  int code_of(const std::string& text) const {
    const std::lock_guard lock(_mutex);
    auto it = std::find(_texts.begin(), _texts.end(), text);
    if (it == _texts.end()) it = _texts.insert(_texts.end(), text);
    return first_text_code + static_cast<int>(it - _texts.begin());
  }

 private:
  mutable std::mutex _mutex;
  mutable std::vector<std::string> _texts;
};

const canvas_error_category& category() noexcept {
  // Error categories compare by address, so there must be exactly one object.
  static const canvas_error_category c;
  return c;
}

}  // namespace

const std::error_category& canvas_category() noexcept { return category(); }

std::error_code canvas_failure(const std::string& text) { return {category().code_of(text), category()}; }

}  // namespace tulk::proofread
