// Hostile deltas on a populated model: whatever a peer sends, a load
// returns true or false and never stops the process; a refused load leaves
// the committed model as it was, and an accepted one leaves a model whose
// invariants hold. The long run goes in a sanitizer build:
//   cmake -S . -B build-asan -G Ninja -DTULK_SANITIZE=address
//   TULK_HOSTILE_ROUNDS=1000000 build-asan/tests/graph_load_hostile_test
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "corelib/delta-norm.hh"
#include "corelib/packed-ids.hh"
#include "graph-testing.hh"
#include "load-testing.hh"
#include "testutil/model-random.hh"

namespace {

using namespace load_testing;
using tulk::link_id;
using tulk::node_id;

constexpr std::uint32_t LAST_ID = 26;  // ids of the populated model: 1 .. 26

// Two neurons with branches, roots, states, an error, marks and a log line.
void populate(tulk::edge_model& m) {
  ASSERT_TRUE(load_apply(m, 1, edge{{}, {}, {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)}}));  // 1-8
  ASSERT_TRUE(load_apply(m, 0, prop{{1, 0}, {}, "root=one"}));
  ASSERT_TRUE(load_apply(m, 9, edge{{4, 0}, {}, {{}, at(4, 1), at(4, 2), at(4, 3)}}));  // 4-9-10-11
  ASSERT_TRUE(load_apply(m, 12, edge{{6, 0}, {10, 0}, {{}, at(5, 2), {}}}));            // loop 6-12-10
  ASSERT_TRUE(load_apply(m, 13,
                         patch{{{1, {11, 0}}},
                               {{3, "state=end"}, {4, "error"}, {LOG, "hostile base"}},
                               {{{}, 0}, {at(5, 5), 1}, {at(6, 6), 2}, {at(6, 7), 2}, {at(7, 7), 4}}}));  // 13-16
  ASSERT_TRUE(load_apply(m, 17, edge{{}, {}, {at(20), at(21), at(22), at(23), at(24)}}));                 // 17-21
  ASSERT_TRUE(load_apply(m, 0, prop{{19, 0}, {}, "root=two"}));
  ASSERT_TRUE(load_apply(m, 22, prop{{}, at(30), "note=alone"}));  // 22
  ASSERT_TRUE(load_apply(m, 0, proof{{17, 18, 19, 20}}));
  ASSERT_TRUE(load_apply(m, 23, patch{{}, {}, {{at(40), 0}, {at(41), 1}, {at(42), 2}, {at(43), 3}}}));  // 23-26
}

TEST(LoadHostile, NamedCases) {
  tulk::edge_model m;
  populate(m);
  expect_refused(m, 0, prop{{99, 0}, {}, "note=x"}, "prop on unknown node 99");
  expect_refused(m, 0, chg{99, "note=x"}, "change on unknown node 99");
  expect_refused(m, 41, edge{{1, 0}, {1, 0}, {{}, at(9), {}}}, "both ends on one vertex, 3 nodes");
  expect_refused(m, 41, edge{{2, 0}, {2, 0}, {{}, at(9), {}}}, "both ends on the vertex split out at 2");
  expect_refused(m, 0, edge{{}, {}, {at(9), at(9, 1)}}, "new nodes numbered from 0");
  expect_refused(m, 0xFFFFFFFF, edge{{}, {}, {at(9), at(9, 1), at(9, 2)}}, "new ids beyond 32 bits");
}

// Ids brought near the model's, so that loads reach deep.
std::uint32_t near(tulk_test::model_random& r, std::uint32_t id) { return r.chance(70) ? id % (LAST_ID + 3) : id; }
link_id near(tulk_test::model_random& r, link_id l) { return {near(r, l.node), near(r, l.node2)}; }
// A key the model knows, or a random one.
std::string near_text(tulk_test::model_random& r, std::string text) {
  static const char* const keys[] = {"root", "state", "error", "note", "raise"};
  if (r.chance(60)) return std::string(keys[r.below(5)]) + (r.chance(50) ? "=v" + std::to_string(r.below(3)) : "");
  return text;
}

// Props sorted by node and key most of the time, as a sane peer sends them.
template <class P>
void near_props(tulk_test::model_random& r, std::vector<P>& props,
                std::uint32_t (*place)(tulk_test::model_random&, std::uint32_t)) {
  for (auto& [id, text] : props) id = place(r, id), text = near_text(r, std::move(text));
  if (r.chance(70))
    std::sort(props.begin(), props.end(), [](const P& a, const P& b) {
      return a.first != b.first ? a.first < b.first : tulk::compare_prop_keys(a.second, b.second) < 0;
    });
}

std::uint32_t near_id(tulk_test::model_random& r, std::uint32_t id) { return near(r, id); }

void bring_near(tulk_test::model_random& r, edge& d) { d.left = near(r, d.left), d.right = near(r, d.right); }
void bring_near(tulk_test::model_random& r, prop& d) {
  d.link = near(r, d.link);
  if (r.chance(70)) d.link.node2 = 0;
  d.prop = near_text(r, std::move(d.prop));
}
void bring_near(tulk_test::model_random& r, chg& d) {
  d.node = near(r, d.node);
  d.prop = near_text(r, std::move(d.prop));
}
void bring_near(tulk_test::model_random& r, patch& d) {
  const auto n = static_cast<std::uint32_t>(d.nodes.size());
  for (std::uint32_t k = 0; k < n; ++k)
    if (r.chance(90)) d.nodes[k].second = k == 0 ? 0 : d.nodes[k].second % (k + 1);
  if (r.chance(40)) d.links.clear();
  for (auto& [at_index, l] : d.links) {
    at_index = 1 + at_index % (n + 1);
    l = near(r, l);
    if (r.chance(80)) l.node2 = 0;
  }
  std::sort(d.links.begin(), d.links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (r.chance(80))
    d.links.erase(
        std::unique(d.links.begin(), d.links.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        d.links.end());
  if (r.chance(40)) d.props.clear();
  near_props(
      r, d.props, +[](tulk_test::model_random& r, std::uint32_t i) -> std::uint32_t {
        return r.chance(10) ? 0xFFFFFFFF : 1 + i % 8;
      });
}
void bring_near(tulk_test::model_random& r, del& d) {
  near_props(r, d.props, near_id);
  for (auto& id : d.nodes) id = near(r, id);
}
void bring_near(tulk_test::model_random& r, proof& d) {
  for (auto& id : d.nodes) id = near(r, id);
}
void bring_near(tulk_test::model_random& r, reset0& d) {
  near_props(r, d.props, near_id);
  for (auto& id : d.nodes) id = near(r, id);
}
void bring_near(tulk_test::model_random& r, reset& d) {
  near_props(r, d.props, near_id);
  if (r.chance(70)) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = r.count(); i > 0; --i) ids.push_back(near(r, r.u32()));
    d.nodes = tulk::pack_ascending_ids(std::move(ids));
  }
}

int rounds() {
  const char* v = std::getenv("TULK_HOSTILE_ROUNDS");
  return v ? std::atoi(v) : 80000;  // 10^4 of each kind
}

// Loads accepted, by kind - 1025: the random payloads must reach deep.
std::array<int, 8> accepted{};

template <class K>
void one_round(tulk::edge_model& m, tulk_test::model_random& r, std::string& bytes) {
  tulk::delta<K> d = r.make<tulk::delta<K>>();
  if (r.chance(80)) bring_near(r, d);
  const tulk::node_id first = r.chance(80) ? LAST_ID + 1 + r.below(4) : r.u32();
  bool ok;
  if (r.chance(80)) {
    tulk::edge_model::loader l(m);
    ok = m.load<K>(first, std::move(d));
  } else {
    // Through the record reader, with some bytes flipped.
    std::stringbuf sb;
    tulk::commit_info{1, "x", 0, first, K::value}.save(sb);
    tulk::delta_traits<K>::save(d, sb);
    std::string rec = std::move(sb).str();
    for (int flips = static_cast<int>(r.below(3)); flips > 0; --flips)
      rec[r.below(static_cast<std::uint32_t>(rec.size()))] ^= static_cast<char>(1 + r.below(255));
    tulk::edge_model::loader l(m);
    try {
      ok = l.load_file(tulk_test::file_of(rec));
    } catch (const std::exception&) {
      ok = false;  // a damaged record: the reader's own error
    }
  }
  if (!ok) {
    { tulk::edge_model::updater u(m); }
    ASSERT_EQ(dump_of(m), bytes) << "a refused " << to_string(K::value) << " changed the model";
    return;
  }
  ++accepted[static_cast<std::size_t>(K::value) - 1025];
  {
    tulk::edge_model::updater u(m);
    try {
      u.apply();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "apply after an accepted " << to_string(K::value) << ": " << e.what();
    }
  }
  // What a peer got accepted still forms a model.
  graph_testing::expect_consistent(m);
  bytes = dump_of(m);
}

TEST(LoadHostile, RandomPayloadsOfEveryKind) {
  tulk_test::model_random r(20261226);
  auto m = std::make_unique<tulk::edge_model>();
  populate(*m);
  std::string bytes = dump_of(*m);
  const int n = rounds();
  for (int i = 0; i < n && !HasFatalFailure(); ++i) {
    if (i % 500 == 499) {  // the model wears down: start again from the full one
      m = std::make_unique<tulk::edge_model>();
      populate(*m);
      bytes = dump_of(*m);
    }
    switch (i % 8) {
      case 0:
        one_round<tulk::add_edge_>(*m, r, bytes);
        break;
      case 1:
        one_round<tulk::add_prop_>(*m, r, bytes);
        break;
      case 2:
        one_round<tulk::chg_prop_>(*m, r, bytes);
        break;
      case 3:
        one_round<tulk::add_patch_>(*m, r, bytes);
        break;
      case 4:
        one_round<tulk::del_patch_>(*m, r, bytes);
        break;
      case 5:
        one_round<tulk::proofread_>(*m, r, bytes);
        break;
      case 6:
        one_round<tulk::reset_proofread_0_>(*m, r, bytes);
        break;
      default:
        one_round<tulk::reset_proofread_>(*m, r, bytes);
        break;
    }
  }
  for (std::size_t k = 0; k < accepted.size(); ++k) {
    std::printf("kind %zu: %d accepted\n", 1025 + k, accepted[k]);
    if (n >= 1000) {
      EXPECT_GT(accepted[k], 0) << "kind " << 1025 + k;
    }
  }
}

}  // namespace
