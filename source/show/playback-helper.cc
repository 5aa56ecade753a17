/*
 * Replays an archive's commits into a model and keeps a node table that shows one frame with its
 * changes marked. load_repo reads the commits once for their headers, property changes and bounds.
 * jump_to brings model and table to the frame before the wanted one, stages the last commit,
 * copies its pending changes into the table as marks, and then applies it to the model. _model_ver
 * and _nodes_ver count the commits each side holds; they are equal after a successful jump to a
 * frame above 0. The free functions at the end describe a frame and work out jump targets.
 */
#include "show/playback-helper.hh"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>

#include "corelib/encode.hh"
#include "corelib/print.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk::show {
namespace {

// What the archive holds contradicts what the table or the model expect:
// a failed load or jump, never an abort.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Marked for removal: sorts after every other text.
constexpr char kRemoved = '\xff';

// The key must match as a whole: "root" matches "root" and "root=1", but not "roots=1".
bool annot_of_key(const std::string& text, const std::string& key) {
  return text.size() >= key.size() && text.compare(0, key.size(), key) == 0 &&
         (text.size() == key.size() || text[key.size()] == '=');
}

// Type, radius and position are decoded copies of attr, so the four are set together.
void set_from_attr(NodeData& n, const node_attr& a) {
  n.attr = a;
  n.type = static_cast<std::int32_t>(a.type());
  n.radius = a.radius();
  n.pos = a.position();
}

}  // namespace

DoubleBounds DoubleBounds::decode(const bbox_int& b) {
  DoubleBounds d;
  for (std::size_t i = 0; i < 3; ++i) {
    d.min[i] = coord_code::dec(b.min[i]);
    d.max[i] = coord_code::dec(b.max[i]);
  }
  return d;
}

void DoubleBounds::widen(const DoubleBounds& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    // Skips an axis whose minimum lies above its maximum, as in an empty box; the negated test
    // also skips one with a NaN bound.
    if (!(b.min[i] <= b.max[i])) continue;
    // An infinite coordinate (the model stores what it is given) would
    // leave the view nothing to show.
    if (std::isfinite(b.min[i])) min[i] = std::min(min[i], b.min[i]);
    if (std::isfinite(b.max[i])) max[i] = std::max(max[i], b.max[i]);
  }
}

// Both forms written here, with and without '=', are the ones annot_of_key recognizes.
std::string annotation_text(const std::string& key, const std::string& value) {
  return value.empty() ? key : key + "=" + value;
}

// A root property whose value begins with "seg" is listed as an annotation but does not make its
// node a root; an empty value does.
bool root_value(std::string_view value) { return !value.starts_with("seg"); }

static std::string markup_escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

playback_helper::playback_helper() = default;
playback_helper::~playback_helper() = default;

void playback_helper::load_repo(const std::string& path) {
  _archive.emplace(path.c_str(), true);
  _model = std::make_unique<vovoro_model>();
  _infos.clear();
  std::set<std::string> users;
  std::array<char, 32> name;
  // Ids count up from 0, and the first one the archive has no entry for ends the load.
  for (std::uint64_t id = 0;; ++id) {
    std::unique_ptr<Streambuf> sb = _archive->reader_streambuf(to_string_lex(name, id));
    if (!sb) break;
    CommitInfo ci;
    // Loading the header moves the stream on to the payload, which xxx_prepare reads next.
    check(ci.info.load(*sb), "commit file no commit info");
    check(ci.info.id == id, "commit file wrong id");
    users.insert(ci.info.who);
    _model->xxx_prepare(ci.info, *sb);
    // The peek calls read the staged commit's changes, so they stand between prepare and apply.
    _model->peek_props_mod(ci.props);
    _model->peek_bbox(ci.bounds);
    _model->xxx_apply();
    _bounds.widen(DoubleBounds::decode(ci.bounds));
    _infos.push_back(std::move(ci));
  }
  _users.assign(users.begin(), users.end());
  // The model now holds every commit. With 5 commits, a first jump to frame 5 needs the model at
  // 4, so it starts over and replays four.
  _model_ver = _infos.size();
  _nodes_ver = 0;
}

std::unique_ptr<Streambuf> playback_helper::get_payload(std::uint64_t id, commit_info* info) const {
  std::array<char, 32> name;
  std::unique_ptr<Streambuf> sb = _archive->reader_streambuf(to_string_lex(name, id));
  check(sb != nullptr, "commit file missing");
  commit_info header;
  check(header.load(*sb), "commit file no commit info");
  if (info) *info = header;
  return sb;
}

// Prepares a commit without applying it, so that the caller can peek at its changes first.
void playback_helper::stage(std::uint64_t id) {
  std::unique_ptr<Streambuf> sb = get_payload(id);
  _model->xxx_prepare(_infos[id].info, *sb);
}

void playback_helper::model_jump_to(std::uint64_t count) {
  check(count <= _infos.size(), "num<=_infos.size()");
  // The model cannot step back. Going from 7 to 3 starts an empty model and applies commits 0, 1
  // and 2; going from 3 to 7 applies just 3 to 6.
  if (count < _model_ver) {
    _model = std::make_unique<vovoro_model>();
    _model_ver = 0;
  }
  for (std::uint64_t i = _model_ver; i < count; ++i) {
    stage(i);
    _model->xxx_apply();
    _model_ver = i + 1;
  }
}

bool playback_helper::jump_to(std::uint64_t num, NodeTable& nodes) {
  print("jump to: ", _model_ver, ' ', _nodes_ver, ' ', num);
  // False tells the caller that the table already shows this frame and was not touched.
  if (num == _nodes_ver) return false;
  check(num <= _infos.size(), "num<=_infos.size()");
  try {
    if (num == 0) {
      nodes.clear();
      _nodes_ver = 0;
      return true;
    }
    // For frame 6 the model goes to 5. A table at 5 only has its marks settled; one at 3 is
    // rebuilt from the model.
    model_jump_to(num - 1);
    if (num == 1) {
      nodes.clear();
      _nodes_ver = 0;
    } else if (num == _nodes_ver + 1) {
      nodes_increment(nodes);
    } else {
      nodes_from_model(nodes);
      _nodes_ver = _model_ver;
    }
    check(_nodes_ver == num - 1, "_nodes_ver==num-1");
    // Staged but not yet applied: the diff below needs the pending changes, while the table still
    // holds the frame before.
    stage(num - 1);
    check(_model_ver == _nodes_ver, "_model_ver==_nodes_ver");
    nodes_diff_from_model(nodes);
    ++_nodes_ver;
    _model->xxx_apply();
    ++_model_ver;
    return true;
  } catch (...) {
    // Neither the table nor the model is known to be any frame now: the
    // next jump replays from the start and rebuilds the table.
    _model = std::make_unique<vovoro_model>();
    _model_ver = 0;
    // No frame has this number, so the next jump is not taken for a repeat. Adding 1 wraps to 0, a
    // target handled earlier, so the increment branch is not taken either.
    _nodes_ver = std::numeric_limits<std::uint64_t>::max();
    throw;
  }
}

void playback_helper::nodes_from_model(NodeTable& nodes) {
  print("nodes from model");
  nodes.clear();
  nodes.reserve(_model->nodes().size());
  for (const auto& [id, val] : _model->nodes()) {
    // Going through 32 unsigned bits keeps the key non-negative, even for the highest ids.
    const std::int64_t key = std::uint32_t{id};
    auto [it, ins] = nodes.try_emplace(key);
    check(ins, "dup node");
    NodeData& n = it->second;
    n.state = DiffState::Eq;
    set_from_attr(n, val.attr);
    n.id = key;
  }
  for (const auto [lid, bits] : _model->links()) {
    const std::int64_t a = std::uint32_t{lid.node}, b = std::uint32_t{lid.node2};
    if (a == b) {
      std::cerr << "loop: " << a << '\n' << "loop: " << b << '\n';
      continue;
    }
    // The model lists a link once; the table keeps it at both of its nodes.
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      auto [l, ins] = nodes.at(from).link_ins(to);
      if (!ins) {
        std::cerr << "dup link: " << from << ' ' << to << '\n';
        continue;
      }
      l->id = to;
      l->state = DiffState::Eq;
    }
  }
  for (const auto& [pid, value] : _model->props()) {
    // Properties whose key starts with a dot stay out of the table. The diff skips them too, so it
    // does not look for annotations that were never entered.
    if (pid.key.starts_with('.')) continue;
    NodeData& n = nodes.at(std::uint32_t{pid.node});
    n.annots.push_back(annotation_text(pid.key, value));
    if (pid.key == "root" && root_value(value)) n.is_root = true;
  }
}

// Settles the marks of the frame shown, making it the plain base for the next diff: deleted nodes
// and links go, the rest become Eq.
void playback_helper::nodes_increment(NodeTable& nodes) {
  print("nodes increment");
  for (auto it = nodes.begin(); it != nodes.end();) {
    NodeData& n = it->second;
    if (n.state == DiffState::Del) {
      it = nodes.erase(it);
      continue;
    }
    if (n.state == DiffState::Add) {
      n.for_each_link([](LinkData& l) { check(l.state == DiffState::Add, "ld.state==DiffState::Add"); });
    } else {
      n.for_each_link([](LinkData& l) { check(l.state != DiffState::Chg, "ld.state!=DiffState::Chg"); });
      // A deleted link is marked at both ends, so the end held by a surviving node is dropped
      // here.
      n.keep_links_if([](const LinkData& l) { return l.state != DiffState::Del; });
    }
    if (n.state != DiffState::Eq) {
      // The previous version belonged to the mark: a settled node looks
      // as a rebuilt one does, whichever way the frame was reached.
      n.attr0 = {};
      n.type0 = 0;
      n.radius0 = 0;
      n.dpos = {0, 0, 0};
      n.annots0.clear();
    }
    n.state = DiffState::Eq;
    n.root_id = -1;
    n.parent = 0;
    n.for_each_link([](LinkData& l) {
      l.state = DiffState::Eq;
      l.in_loop = false;
    });
    ++it;
  }
}

// Needs a staged, unapplied commit and a table at the frame before it. Nodes come first because
// links and properties look up nodes that this same commit may have added.
void playback_helper::nodes_diff_from_model(NodeTable& nodes) {
  print("nodes diff from model");
  std::vector<std::tuple<node_id, node_attr, int>> node_mods;
  _model->peek_nodes_mod(node_mods);
  for (const auto& [nid, attr, c] : node_mods) {
    const std::int64_t id = std::uint32_t{nid};
    // The sign of c tells the kind of change: negative removes, positive adds, zero alters in
    // place.
    if (c < 0) {
      auto it = nodes.find(id);
      check(it != nodes.end(), "!ins");
      // The node stays in the table so that its removal can be shown; the next increment or
      // rebuild drops it.
      it->second.state = DiffState::Del;
      it->second.is_root = false;
    } else if (c > 0) {
      auto [it, ins] = nodes.try_emplace(id);
      check(ins, "ins");
      NodeData& n = it->second;
      n.state = DiffState::Add;
      set_from_attr(n, attr);
      n.id = id;
    } else {
      auto it = nodes.find(id);
      check(it != nodes.end(), "!ins");
      NodeData& n = it->second;
      n.state = DiffState::Chg;
      n.attr0 = n.attr;
      n.type0 = n.type;
      n.radius0 = n.radius;
      const vec3<double> old = n.pos;
      set_from_attr(n, attr);
      // The offset leads from the new position back to the old: x going from 10 to 12 gives -2.
      n.dpos = {old.x - n.pos.x, old.y - n.pos.y, old.z - n.pos.z};
      n.annots0 = n.annots;
    }
  }

  std::vector<std::tuple<node_id, node_id, int>> link_mods;
  _model->peek_links_mod(link_mods);
  for (const auto& [na, nb, c] : link_mods) {
    const std::int64_t a = std::uint32_t{na}, b = std::uint32_t{nb};
    if (a == b) continue;
    check(c != 0, "c!=0");
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      NodeData& n = nodes.at(from);
      if (c > 0) {
        auto [l, ins] = n.link_ins(to);
        check(ins, "ins");
        l->id = to;
        l->state = DiffState::Add;
      } else {
        LinkData* l = n.find_link(to);
        check(l != nullptr, "!ins");
        l->state = DiffState::Del;
      }
    }
  }

  std::vector<PropChange> props;
  _model->peek_props_mod(props);
  std::vector<std::int64_t> resort;
  for (const auto& [nid, key, value, c] : props) {
    if (key.starts_with('.')) continue;
    auto it = nodes.find(std::uint32_t{nid});
    check(it != nodes.end(), "unordered_map::at: key not found");
    NodeData& n = it->second;
    // A deleted node keeps its annotations as they were; only removals may arrive for it.
    if (n.state == DiffState::Del) {
      check(c < 0, "c<0");
      continue;
    }
    if (n.state == DiffState::Add) check(c > 0, "c>0");
    // A node touched by its properties alone becomes changed here, with no movement. A second
    // property finds it already Chg, so the saved version is not overwritten by a half-changed
    // one.
    if (n.state == DiffState::Eq) {
      n.state = DiffState::Chg;
      n.attr0 = n.attr;
      n.type0 = n.type;
      n.radius0 = n.radius;
      n.dpos = {0, 0, 0};
      n.annots0 = n.annots;
    }
    if (c <= 0) {
      auto a = std::find_if(n.annots.begin(), n.annots.end(), [&](const std::string& t) { return annot_of_key(t, key); });
      check(a != n.annots.end(), "annotation not found");
      if (c < 0) {
        // Overwriting the first character marks the text in place and stops it from matching its
        // key: "name=x" no longer starts with "name". An empty text has no character to overwrite
        // and gets one.
        if (a->empty())
          a->push_back(kRemoved);
        else
          (*a)[0] = kRemoved;
        if (key == "root") n.is_root = false;
        resort.push_back(n.id);
      } else {
        *a = annotation_text(key, value);
      }
    } else {
      n.annots.push_back(annotation_text(key, value));
      if (key == "root" && root_value(value)) n.is_root = true;
      resort.push_back(n.id);
    }
  }
  // A node with several changed properties is listed several times; this leaves one sort for each
  // node.
  std::sort(resort.begin(), resort.end());
  resort.erase(std::unique(resort.begin(), resort.end()), resort.end());
  for (const std::int64_t id : resort) {
    TextList& a = nodes.at(id).annots;
    // std::string compares characters as unsigned, so the 0xff marks end up last, where the loop
    // below pops them.
    std::sort(a.begin(), a.end());
    while (!a.empty() && !a.back().empty() && a.back()[0] == kRemoved) a.pop_back();
  }
}

std::string format_commit_info(std::uint64_t num, const std::vector<playback_helper::CommitInfo>& infos) {
  std::string s = std::to_string(num) + "/" + std::to_string(infos.size());
  if (num == 0) return s;
  // Frames count from 1 and commits from 0: frame 3 is described by infos[2], whose id must be 2.
  // Frame 0 has no commit and returned above.
  check(num <= infos.size(), "num<=_infos.size()");
  const commit_info& info = infos[num - 1].info;
  check(info.id == num - 1, "info.id==num-1");
  std::array<char, 64> when{};
  char* end = timestamp_to_chars(when.data(), when.data() + when.size(), info.when, true);
  // A null end means the time could not be written, and the text is then left empty.
  const std::string_view when_text(when.data(), end ? static_cast<std::size_t>(end - when.data()) : 0);
  // Here open ends a span and its line, while small begins the next span.
  constexpr std::string_view open = "</span>\n", small = "<span size='small' face='monospace'>";
  s += "\nauthor: ";
  s += small;
  // The result is markup, so a name containing '<' or '&' must be escaped.
  s += markup_escaped(info.who);
  s += open;
  s += "time: ";
  s += small;
  s += when_text;
  s += open;
  s += "type: ";
  s += small;
  s += to_string(info.type);
  s += "</span>";
  return s;
}

// Target is written on success only. Space is skipped before the number but not after it, so "
// +12" gives 12 while "12 " is invalid, as is an empty text.
std::errc parse_frame_target(std::string_view text, std::uint64_t count, std::uint64_t& target) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  // std::from_chars takes no plus sign, and no minus for an unsigned value, so the sign is read
  // here.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::errc::result_out_of_range;
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::errc::invalid_argument;
  // As strtoull: a negative number wraps.
  if (negative) v = 0 - v;
  // "-1" has wrapped to the largest 64-bit value and is refused here, while "-0" is still 0.
  if (v > count) return std::errc::result_out_of_range;
  target = v;
  return {};
}

std::errc next_frame_target(const std::vector<playback_helper::CommitInfo>& infos, std::uint64_t shown,
                            const std::string& user, std::uint64_t& target) {
  if (shown >= infos.size()) return std::errc::result_out_of_range;
  if (user == ".all") {
    target = shown + 1;
    return {};
  }
  // As shown counts commits, infos[shown] is the first one not yet on screen. With shown 2 and the
  // user's next commit at index 4, the target is 5.
  for (std::uint64_t i = shown; i < infos.size(); ++i) {
    if (infos[i].info.who == user) {
      target = i + 1;
      return {};
    }
  }
  return std::errc::result_out_of_range;
}

}  // namespace tulk::show
