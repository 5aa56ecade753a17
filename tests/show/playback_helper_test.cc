// Playback of a small repository made here: every frame's table, jumps
// from anywhere landing on the same table as stepping, labels, the frame
// targets of the entry and of "next", and archives that fail to load.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/mem-file.hh"
#include "playback-repo.hh"
#include "show/playback-helper.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using tulk::show::DiffState;
using tulk::show::NodeTable;
using tulk::show::playback_helper;

using playback_repo::at;
using playback_repo::encoded;

// The model that writes the file lives only inside playback_repo::write, so it is already
// destroyed when the path comes back and the caller can open the repository. The file sits in tmp,
// which must outlive every use of the path.
std::string make_repo(const tulk_test::TempDir& tmp) {
  const std::string path = (tmp / "p.repo").string();
  playback_repo::write(path);
  return path;
}

// The table as text, by node id, links by id: what a frame shows.
std::string dump(const NodeTable& nodes) {
  // Ids are sorted here, and each node's links further down, so that two tables with equal content
  // give equal text whatever order they iterate in.
  std::vector<std::int64_t> ids;
  for (const auto& [id, n] : nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::ostringstream os;
  for (const std::int64_t id : ids) {
    const auto& n = nodes.at(id);
    os << id << " s" << static_cast<int>(n.state) << " m" << n.attr.misc << " m0" << n.attr0.misc << " r"
       << n.is_root << " p" << n.pos.x << ',' << n.pos.y << " d" << n.dpos.x << " [";
    for (const auto& a : n.annots) os << a << ';';
    os << "] [";
    for (const auto& a : n.annots0) os << a << ';';
    os << "]";
    std::vector<std::pair<std::int64_t, int>> links;
    n.for_each_link([&](const auto& l) { links.emplace_back(l.id, static_cast<int>(l.state)); });
    std::sort(links.begin(), links.end());
    for (const auto& [o, s] : links) os << " " << o << ":" << s;
    os << '\n';
  }
  return os.str();
}

// Each test gets its own freshly written repository, loaded, with an empty table that stands for
// frame 0. tmp is declared first and so is destroyed last, after the helper that loaded a file
// from it.
class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    path = make_repo(tmp);
    p.load_repo(path);
  }
  tulk_test::TempDir tmp;
  std::string path;
  playback_helper p;
  NodeTable nodes;
};

TEST_F(Playback, LoadListsCommitsUsersAndBounds) {
  ASSERT_EQ(p.size(), 6u);
  // Loading replays all six commits in the model while the table stays at frame 0, so the two
  // versions differ until a jump brings them together.
  EXPECT_EQ(p._model_ver, 6u);
  EXPECT_EQ(p._nodes_ver, 0u);
  EXPECT_EQ(p._users, (std::vector<std::string>{"ann", "bob"}));
  const std::vector<std::string> who{"ann", "bob", "ann", "bob", "ann", "ann"};
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Commit ids count from 0 and frames from 1: commit i is what turns frame i into frame i + 1.
    EXPECT_EQ(p._infos[i].info.id, i);
    EXPECT_EQ(p._infos[i].info.who, who[i]);
  }
  // Commit 0 creates nodes 1 to 3, so the node that commit 2 adds gets id 4.
  EXPECT_EQ(p._infos[0].info.nid0, 1u);
  EXPECT_EQ(p._infos[2].info.nid0, 4u);
  using PC = playback_helper::PropChange;
  // The last field is the direction of the change: 1 where commit 1 adds "root" to node 1, -1
  // where commit 4 takes it away.
  EXPECT_EQ(p._infos[1].props, (std::vector<PC>{{1, "root", "", 1}}));
  EXPECT_EQ(p._infos[4].props, (std::vector<PC>{{1, "root", "", -1}}));
  // The bounds cover the whole repository, not the frame shown: the table is still empty, yet the
  // 20 in x comes from node 3 and the 10 in z from the branch node 4.
  EXPECT_DOUBLE_EQ(p._bounds.min[0], 0);
  EXPECT_DOUBLE_EQ(p._bounds.max[0], 20);
  EXPECT_DOUBLE_EQ(p._bounds.max[2], 10);
  // False means that the table already was at the wanted frame.
  EXPECT_FALSE(p.jump_to(0, nodes));
}

// The same table is carried from frame to frame, so each step checks both the marks of the new
// commit and that those of the previous one are gone.
TEST_F(Playback, EachFrameMarksItsCommit) {
  ASSERT_TRUE(p.jump_to(1, nodes));
  ASSERT_EQ(nodes.size(), 3u);
  for (const auto& [id, n] : nodes) {
    EXPECT_EQ(n.state, DiffState::Add) << id;
    n.for_each_link([&](const auto& l) { EXPECT_EQ(l.state, DiffState::Add); });
  }
  EXPECT_EQ(nodes.at(2).link_count(), 2u);

  ASSERT_TRUE(p.jump_to(2, nodes));
  // A property change alone marks the node as changed: the attributes before and after are equal,
  // and only annots against annots0 shows the difference.
  EXPECT_EQ(nodes.at(1).state, DiffState::Chg);
  EXPECT_TRUE(nodes.at(1).is_root);
  EXPECT_EQ(nodes.at(1).annots, (std::vector<std::string>{"root"}));
  EXPECT_TRUE(nodes.at(1).annots0.empty());
  EXPECT_EQ(nodes.at(1).attr0, nodes.at(1).attr);
  EXPECT_EQ(nodes.at(3).state, DiffState::Eq);
  // These links were marked as added in frame 1 and must fall back to equal once another commit is
  // shown.
  nodes.at(2).for_each_link([&](const auto& l) { EXPECT_EQ(l.state, DiffState::Eq); });

  ASSERT_TRUE(p.jump_to(3, nodes));
  EXPECT_EQ(nodes.at(1).state, DiffState::Eq);
  EXPECT_EQ(nodes.at(4).state, DiffState::Add);
  // A link is held at both of its ends, and each end carries its own mark, so both are checked.
  // The assertion keeps the next line from following a null pointer.
  ASSERT_NE(nodes.at(2).find_link(4), nullptr);
  EXPECT_EQ(nodes.at(2).find_link(4)->state, DiffState::Add);
  EXPECT_EQ(nodes.at(4).find_link(2)->state, DiffState::Add);

  ASSERT_TRUE(p.jump_to(4, nodes));
  for (const std::int64_t id : {1, 2, 3}) {
    EXPECT_EQ(nodes.at(id).state, DiffState::Chg) << id;
    // attr holds the node after the commit and attr0 the node before it, so the examined mark
    // shows in the first only.
    EXPECT_TRUE(nodes.at(id).attr.examined());
    EXPECT_FALSE(nodes.at(id).attr0.examined());
  }

  ASSERT_TRUE(p.jump_to(5, nodes));
  EXPECT_EQ(nodes.at(1).state, DiffState::Chg);
  EXPECT_FALSE(nodes.at(1).is_root);
  EXPECT_TRUE(nodes.at(1).annots.empty());
  EXPECT_EQ(nodes.at(1).annots0, (std::vector<std::string>{"root"}));

  ASSERT_TRUE(p.jump_to(6, nodes));
  // The link that the last commit removes is still in the table, marked as deleted at both ends,
  // so that the frame can show what went away.
  EXPECT_EQ(nodes.at(2).find_link(4)->state, DiffState::Del);
  EXPECT_EQ(nodes.at(4).find_link(2)->state, DiffState::Del);
  EXPECT_FALSE(p.jump_to(6, nodes));
  // A frame past the last one throws; it is not clamped to 6.
  EXPECT_THROW(p.jump_to(7, nodes), std::runtime_error);
}

TEST_F(Playback, JumpsFromAnywhereMatchStepping) {
  // The first entry is the empty table before any jump, so the index into frames is the frame
  // number.
  std::vector<std::string> frames{dump(nodes)};
  for (std::uint64_t f = 1; f <= 6; ++f) {
    ASSERT_TRUE(p.jump_to(f, nodes));
    frames.push_back(dump(nodes));
  }
  // Every frame differs from the one before.
  for (std::size_t f = 1; f < frames.size(); ++f) EXPECT_NE(frames[f], frames[f - 1]) << f;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> jumps{
      {6, 2}, {6, 1}, {3, 6}, {5, 0}, {0, 5}, {2, 4}, {4, 3}, {1, 2}, {6, 3}};
  for (const auto& [from, to] : jumps) {
    // The result is not checked because the table may already be there: {5, 0} ends at frame 0,
    // where {0, 5} begins, and that jump returns false.
    p.jump_to(from, nodes);
    ASSERT_EQ(dump(nodes), frames[from]) << from;
    ASSERT_TRUE(p.jump_to(to, nodes));
    EXPECT_EQ(dump(nodes), frames[to]) << from << " -> " << to;
    // Frame 0 is left out because the model need not follow the table there: right after loading
    // the model is at 6 and the table at 0.
    if (to > 0) {
      EXPECT_EQ(p._model_ver, p._nodes_ver);
    }
  }
}

TEST_F(Playback, Labels) {
  EXPECT_EQ(tulk::show::format_commit_info(0, p._infos), "0/6");
  const std::string l = tulk::show::format_commit_info(2, p._infos);
  // Frame 2 is labelled from entry 1, bob's property commit. The time is taken when the repository
  // is written, so only the text on either side of it is compared.
  EXPECT_TRUE(l.starts_with("2/6\nauthor: <span size='small' face='monospace'>bob</span>\ntime: ")) << l;
  EXPECT_TRUE(l.ends_with("\ntype: <span size='small' face='monospace'>add_prop_</span>")) << l;
}

TEST_F(Playback, FrameTargets) {
  struct Case {
    const char* text;
    std::errc ec;
    std::uint64_t target;
  };
  // Targets run from 0 to the number of commits, both included. A leading blank or plus sign is
  // accepted, and a negative or huge number counts as out of range, while trailing characters make
  // the whole text invalid.
  const Case cases[] = {
      {"0", {}, 0},
      {"6", {}, 6},
      {" 3", {}, 3},
      {"+2", {}, 2},
      {"7", std::errc::result_out_of_range, 0},
      {"-1", std::errc::result_out_of_range, 0},
      {"99999999999999999999999", std::errc::result_out_of_range, 0},
      {"", std::errc::invalid_argument, 0},
      {"abc", std::errc::invalid_argument, 0},
      {"3x", std::errc::invalid_argument, 0},
      {"2.5", std::errc::invalid_argument, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t t = 99;
    EXPECT_EQ(tulk::show::parse_frame_target(c.text, p.size(), t), c.ec) << c.text;
    if (c.ec == std::errc{}) {
      EXPECT_EQ(t, c.target) << c.text;
    }
  }
  struct Next {
    std::uint64_t shown;
    const char* user;
    std::errc ec;
    std::uint64_t target;
  };
  // The target is the first frame after the shown one whose commit is by the user, with ".all"
  // matching everyone. Bob made commits 1 and 3, so from frame 0 he leads to 2, from 2 to 4, and
  // from 4 nowhere.
  const Next nexts[] = {
      {0, ".all", {}, 1}, {5, ".all", {}, 6}, {6, ".all", std::errc::result_out_of_range, 0},
      {0, "bob", {}, 2},  {2, "bob", {}, 4},  {4, "bob", std::errc::result_out_of_range, 0},
      {1, "ann", {}, 3},  {0, "eve", std::errc::result_out_of_range, 0},
  };
  for (const Next& n : nexts) {
    std::uint64_t t = 99;
    EXPECT_EQ(tulk::show::next_frame_target(p._infos, n.shown, n.user, t), n.ec) << n.shown << n.user;
    if (n.ec == std::errc{}) {
      EXPECT_EQ(t, n.target) << n.shown << n.user;
    }
  }
}

// Archives a repository file could hold after damage or by mistake.
TEST(PlaybackLoad, DamagedArchivesFailToLoad) {
  tulk_test::TempDir tmp;
  // An archive entry is the saved commit header followed directly by the encoded delta.
  auto stored = [](const tulk::commit_info& info, const std::string& delta) {
    std::stringbuf sb;
    info.save(sb);
    return std::move(sb).str() + delta;
  };
  const std::string chain = encoded(tulk::delta<tulk::add_edge_>{{}, {}, {at(0, 0, 0), at(1, 0, 0)}});
  // Marks node 7 as examined, which an empty model does not have, so the delta decodes but the
  // commit is refused.
  const std::string dangling = encoded(tulk::delta<tulk::proofread_>{{7}});
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    const char* message;  // empty: the model's own message
  };
  // Entries are stored under their index, so the first case fails because key 0 holds a header
  // with id 1.
  const Case cases[] = {
      {"wrong id", {stored({1, "ann", 1, 1, tulk::delta_type::add_edge_}, chain)}, "commit file wrong id"},
      {"no header", {"\x01"}, "commit file no commit info"},
      {"refused", {stored({0, "ann", 1, 1, tulk::delta_type::proofread_}, dangling)}, ""},
      {"bad delta", {stored({0, "ann", 1, 1, tulk::delta_type::add_edge_}, "zz")}, ""},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string path = (tmp / ("d" + std::to_string(k++) + ".repo")).string();
    {
      // The scope closes the archive before load_repo opens the same path.
      tulk::archive a(path.c_str(), false, 1 << 20);
      std::array<char, 32> buf;
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        tulk::archive::writer w(a, tulk::to_string_lex(buf, i));
        w.write(c.entries[i]);
        ASSERT_TRUE(w.flush());
      }
    }
    playback_helper p;
    try {
      p.load_repo(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      if (*c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
  }
  playback_helper p;
  EXPECT_THROW(p.load_repo((tmp / "missing.repo").string()), std::runtime_error);
}

TEST(PlaybackLoad, EmptyRepositoryHasOnlyFrameZero) {
  tulk_test::TempDir tmp;
  // Opening and closing the archive is enough to leave a file that loads with no commits.
  const std::string path = (tmp / "e.repo").string();
  { tulk::archive a(path.c_str(), false, 1 << 20); }
  playback_helper p;
  p.load_repo(path);
  EXPECT_EQ(p.size(), 0u);
  NodeTable nodes;
  EXPECT_FALSE(p.jump_to(0, nodes));
  EXPECT_THROW(p.jump_to(1, nodes), std::runtime_error);
  EXPECT_EQ(tulk::show::format_commit_info(0, p._infos), "0/0");
}

// A node stored at an infinite coordinate: the bounds, and so the view,
// keep to the finite ones.
TEST(PlaybackLoad, BoundsKeepToFiniteCoordinates) {
  tulk_test::TempDir tmp;
  const std::string path = (tmp / "inf.repo").string();
  {
    vovoro_model::options opts;
    opts.sync = false;
    vovoro_model m(std::string(path), opts);
    const double inf = std::numeric_limits<double>::infinity();
    playback_repo::commit(m, tulk::delta<tulk::add_edge_>{{}, {}, {at(0, 0, 0), at(10, 4, 0)}}, "ann");
    // Node 3 hangs on node 2 at x = inf and z = -inf. Were these taken in, the maximum in x and
    // the minimum in z would be infinite instead of 10 and 0.
    playback_repo::commit(m, tulk::delta<tulk::add_edge_>{{2, 0}, {}, {{}, at(inf, 0, -inf)}}, "ann");
  }
  playback_helper p;
  p.load_repo(path);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p._bounds.min, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(p._bounds.max, (std::array<double, 3>{10, 4, 0}));
}

}  // namespace
