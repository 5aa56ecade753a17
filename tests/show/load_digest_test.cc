// What loading makes of fixed inputs, down to the last field and the order
// of every link and strip: the node table and each mode's draw buffers by
// digest. Stars (one node with hundreds of links, marked as a root or
// not, with a loop through it, against a reference) and a branching tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/encode.hh"
#include "show-fixture.hh"
#include "show/display-modes.hh"
#include "show/path-extractor.hh"

namespace {

using namespace show_test;
using tulk::show::DrawBuffers;
using tulk::show::LinkData;

// A hub with `children` leaves, itself a root (parent -1) or hanging from
// `up`; shifted ids and positions make a reference that shares some nodes
// and links and not others.
std::string star(int hub, int up, int first, int children, double shift, bool mark) {
  std::ostringstream os;
  os << hub << " 1 0 0 " << (up == -1 ? 0 : 9) << " 2 " << up << '\n';
  if (mark) os << "#Tulk!" << hub << "@root\n";
  for (int i = 0; i < children; ++i) {
    const int id = first + i;
    os << id << ' ' << 2 + i % 3 << ' ' << (i % 20) * 1.5 + shift << ' ' << (i / 20) * 1.5 << " 1 0.5 " << hub << '\n';
    if (i % 50 == 7) os << "#Tulk!" << id << "@note=" << i << '\n';
  }
  return os.str();
}

// A root on a short chain, then a hub that is no root.
std::string chain_to_star(int children) {
  return "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 1 0 0 5 1 1\n" + star(3, 2, 10, children, 0, false);
}

// Each node hangs from one of the last few: branch points with three links.
std::string tree(int nodes) {
  std::ostringstream os;
  os << "1 1 0 0 0 1 -1\n#Tulk!1@root\n";
  for (int i = 2; i <= nodes; ++i)
    os << i << " 3 " << (i % 30) * 0.5 << ' ' << (i / 30) * 0.5 << ' ' << (i % 13) << ".25 1.5 "
       << i - 1 - (i % 7 == 0 ? 5 : 0) << '\n';
  return os.str();
}

void dump_links(std::ostream& os, const NodeData& n) {
  n.for_each_link([&](const LinkData& l) {
    os << ' ' << l.id << ':' << static_cast<int>(l.state) << (l.in_loop ? "L" : "");
  });
}

std::string dump(const tulk::show::Session& s) {
  std::ostringstream os;
  os.precision(17);
  std::vector<std::int64_t> ids;
  for (const auto& [id, n] : s._data.nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::int64_t id : ids) {
    const NodeData& n = s._data.nodes.at(id);
    os << id << ' ' << n.id << ' ' << static_cast<int>(n.state) << ' ' << n.is_root << ' ' << n.root_id << ' '
       << n.parent << ' ' << n.type << ' ' << n.type0 << ' ' << n.radius << ' ' << n.radius0;
    for (const auto* a : {&n.attr, &n.attr0})
      os << ' ' << a->ipos[0] << ',' << a->ipos[1] << ',' << a->ipos[2] << ',' << a->misc;
    os << ' ' << n.pos.x << ',' << n.pos.y << ',' << n.pos.z << ' ' << n.dpos.x << ',' << n.dpos.y << ',' << n.dpos.z;
    for (const std::string& t : n.annots) os << " a:" << t;
    for (const std::string& t : n.annots0) os << " r:" << t;
    dump_links(os, n);
    os << '\n';
  }
  os << "loops " << s._data.nloops << " center " << s._bbox_center.x << ',' << s._bbox_center.y << ','
     << s._bbox_center.z << " extent " << s._extent << '\n';
  for (const char* mode : {"difference", "reconstruction", "result"}) {
    DrawBuffers b;
    tulk::show::prepare_draw_buffers(mode, s._data.nodes, b);
    os << mode << ' ' << b.nverts;
    for (std::size_t i = 0; i < b.ids.size(); ++i)
      os << ' ' << b.ids[i] << '@' << b.points[i].pos[0] << ',' << b.points[i].pos[1] << ',' << b.points[i].pos[2]
         << ':' << b.points[i].misc;
    for (std::size_t i = 0; i < b.vfirst.size(); ++i) os << " s" << b.vfirst[i] << '+' << b.vcount[i];
    for (const float c : b.colors) os << " c" << c;
    os << '\n';
  }
  return os.str();
}

// The digests were taken from the loader that scanned a node's links one
// by one: finding links faster must not change a byte.
struct digest_case {
  const char* name;
  std::vector<std::string> shown, reference;
  std::string sha256;
  friend void PrintTo(const digest_case& c, std::ostream* os) { *os << c.name; }
};

const digest_case kCases[] = {
    {"marked star", {star(1, -1, 2, 300, 0, true)}, {},
     "934d55285a7f279e4fd8132bdcc25038146919d7a90ee6f733b8459e843f4a06"},
    {"star without a mark", {star(1, -1, 2, 300, 0, false)}, {},
     "db7c6c8a37600e68630a598becf195438719dc8656d7e427c99ba8bdcfac9d16"},
    {"star against a shifted one", {star(1, -1, 2, 300, 0, true)}, {star(1, -1, 150, 300, 0.25, false)},
     "6dd09f3c061f73ccece6852331a7a978391e4eecdd4d86dc96ddef7deca3d6c1"},
    {"star with a loop", {star(1, -1, 2, 300, 0, true) + "#Tulk!5/250\n"}, {},
     "d0cd1d7d52d281418e1eb80d436b0c410bbfa1e868c32212356323305c866eec"},
    {"hub below a root", {chain_to_star(300)}, {},
     "f2856a9971f22310e3678ba3eddee7c0809afb462c224043c1e095a1ee8b6d7c"},
    {"hub below a root against itself", {chain_to_star(300)}, {chain_to_star(300) + "#Tulk!12/40\n"},
     "5120afa874745a8021a027133168f003c9f4d643990562323e5ca966d4344775"},
    {"tree", {tree(2000)}, {},
     "d12a694cf47a98875d49ba70de0512796aedae90611601f6f13c4348ea2ce45f"},
    {"tree against a shorter one", {tree(2000)}, {tree(1500)},
     "376140529aacc9862b2594ab3d80d28d7df17032b3d44f54658cca77f3db4acb"},
};

class LoadDigest : public ::testing::TestWithParam<digest_case> {};

TEST_P(LoadDigest, TableAndDrawBuffers) {
  // The extractor keeps its buckets from one preparation to the next, and
  // they set the order of the strips: every case starts from a new one.
  {
    const std::lock_guard lock(tulk::show::pextr_mtx);
    tulk::show::pextr = {};
  }
  Loaded fx;
  const auto s = fx.load(GetParam().shown, GetParam().reference);
  EXPECT_EQ(tulk::calculate_sha256(dump(*s)), GetParam().sha256);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadDigest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
