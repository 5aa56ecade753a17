/*
 * Writes the node from top to bottom into one string stream, passing annotation texts through
 * escaped because a bare "<" or "&" in them would make the markup invalid.
 */
#include "show/node-markup.hh"

#include <glib.h>

#include <sstream>

namespace tulk::show {
namespace {

constexpr misc_attr PROOFREAD_BIT = 1u << 16;

const char* span_of(DiffState s) {
  switch (s) {
    case DiffState::Del:
      return "<span color=\"red\">";
    case DiffState::Add:
      return "<span color=\"green\">";
    case DiffState::Chg:
      return "<span color=\"yellow\">";
    // Unchanged items get a plain span, so the closing tag the callers write has its match.
    default:
      return "<span>";
  }
}

std::string escaped(const std::string& text) {
  // GLib allocates the result, so it is copied and then released with g_free.
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

std::string node_markup(const NodeData& n) {
  std::ostringstream os;
  os << span_of(n.state) << '@' << n.id << "</span>" << (n.attr.misc & PROOFREAD_BIT ? " pr" : "") << '\n';
  os << '(' << n.pos.x << ", " << n.pos.y << ", " << n.pos.z << ")\n";
  os << "t: " << n.type << ", r: " << n.radius << '\n';
  for (const std::string& a : n.annots) os << "  @" << escaped(a) << '\n';
  n.for_each_link([&](const LinkData& l) { os << "  /" << span_of(l.state) << l.id << "</span>\n"; });
  if (n.state == DiffState::Chg) {
    os << "\n@" << n.id << (n.attr0.misc & PROOFREAD_BIT ? " pr" : "") << '\n';
    // This is the offset from the shown position, not a place: shown x 10 and reference x 12 print
    // 2.
    os << '(' << n.dpos.x << ", " << n.dpos.y << ", " << n.dpos.z << ")\n";
    os << "t: " << n.type0 << ", r: " << n.radius0 << '\n';
    for (const std::string& a : n.annots0) os << "  @" << escaped(a) << '\n';
  }
  return os.str();
}

}  // namespace tulk::show
