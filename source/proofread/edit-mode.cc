/*
 * Maps stage and tier to one of three fixed modes through a switch.
 */
#include "proofread/edit-mode.hh"

namespace tulk::proofread {
namespace {

constexpr edit_mode kReadonly{"Readonly", false, false};
constexpr edit_mode kEdit{"Edit", true, true};
constexpr edit_mode kProofread{"Proofread", false, true};

}  // namespace

edit_mode mode_for(int stage, int tier) {
  // A negative tier wraps to a large number, fails the tests below and gets Readonly in stages 1
  // to 3.
  const auto t = static_cast<unsigned>(tier);
  switch (static_cast<unsigned>(stage)) {
    case 0:  // initial
    case 4:  // frozen
      return kReadonly;
    case 1:  // open
      return t < 4 ? kEdit : kReadonly;
    case 2:  // guarded
      return t < 3 ? kEdit : t == 3 ? kProofread : kReadonly;
    case 3:  // closed
      return t < 3 ? kEdit : kReadonly;
    default:
      return kEdit;
  }
}

}  // namespace tulk::proofread
