/*
 * Text forms of the model's identifiers, node attributes and change kinds, plus the error raised
 * for a kind that has no record type.
 */
#include "corelib/model.hh"

#include <ostream>
#include <stdexcept>

namespace tulk {

// Without the cast this operator would choose itself again and recurse forever.
std::ostream& operator<<(std::ostream& os, node_id id) { return os << '@' << static_cast<std::uint32_t>(id); }

std::ostream& operator<<(std::ostream& os, const link_id& l) {
  if (l.node == 0) return os << l.node2;
  os << l.node;
  // The cast avoids a second "@": nodes 7 and 3 print as "@7-3".
  if (l.node2 != 0) os << '-' << static_cast<std::uint32_t>(l.node2);
  return os;
}

std::ostream& operator<<(std::ostream& os, const node_attr& a) {
  return os << '(' << a.x() << ',' << a.y() << ',' << a.z() << ';' << a.type() << ',' << a.radius() << ')';
}

std::string_view to_string(delta_type t) noexcept {
  switch (t) {
    case delta_type::invalid: return "invalid";
    case delta_type::add_edge_: return "add_edge_";
    case delta_type::add_prop_: return "add_prop_";
    case delta_type::chg_prop_: return "chg_prop_";
    case delta_type::add_patch_: return "add_patch_";
    case delta_type::del_patch_: return "del_patch_";
    case delta_type::proofread_: return "proofread_";
    case delta_type::reset_proofread_0_: return "reset_proofread_0_";
    case delta_type::reset_proofread_: return "reset_proofread_";
  }
  // Reached by values outside the enumerators; with no default label, compilers can warn when a
  // new kind is left out.
  return "invalid2";
}

void throw_invalid_delta_type(delta_type t) {
  throw std::logic_error(t == delta_type::invalid ? "invalid delta type" : "invalid delta type2");
}

}  // namespace tulk
