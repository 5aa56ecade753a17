#include "proofread/canvas-error.hh"

#include <string>

namespace tulk::proofread {
namespace {

class canvas_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "canvas"; }
  std::string message(int code) const override {
    switch (static_cast<canvas_errc>(code)) {
      case canvas_errc::old_context:
        return "OpenGL 3.3 Core not available.";
      case canvas_errc::no_context:
        return "No OpenGL context";
    }
    return "Unknown canvas error";
  }
};

}  // namespace

const std::error_category& canvas_category() noexcept {
  static const canvas_error_category c;
  return c;
}

}  // namespace tulk::proofread
