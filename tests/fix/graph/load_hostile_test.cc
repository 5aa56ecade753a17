// Hostile deltas on a populated model: whatever a peer sends, a load
// returns true or false and never stops the process; a refused load leaves
// the committed model as it was. Runs under ASan in its own build too
// (TULK_HOSTILE_ROUNDS sets the number of random payloads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "corelib/packed-ids.hh"
#include "load-testing.hh"
#include "testutil/model-random.hh"

namespace {

using namespace load_testing;
using tulk::link_id;
using tulk::node_id;

constexpr std::uint32_t LAST_ID = 26;  // ids of the populated model: 1 .. 26

// Two neurons with branches, roots, states, an error, marks and a log line.
void populate(tulk::edge_model& m) {
  ASSERT_TRUE(load_apply(m, 1, edge{{}, {}, {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)}}));   // 1-8
  ASSERT_TRUE(load_apply(m, 0, prop{{1, 0}, {}, "root=one"}));
  ASSERT_TRUE(load_apply(m, 9, edge{{4, 0}, {}, {{}, at(4, 1), at(4, 2), at(4, 3)}}));                     // 4-9-10-11
  ASSERT_TRUE(load_apply(m, 12, edge{{6, 0}, {10, 0}, {{}, at(5, 2), {}}}));                               // loop 6-12-10
  ASSERT_TRUE(load_apply(m, 13, patch{{{1, {11, 0}}},
                                      {{3, "state=end"}, {4, "error"}, {LOG, "hostile base"}},
                                      {{{}, 0}, {at(5, 5), 1}, {at(6, 6), 2}, {at(6, 7), 2}, {at(7, 7), 4}}}));  // 13-16
  ASSERT_TRUE(load_apply(m, 17, edge{{}, {}, {at(20), at(21), at(22), at(23), at(24)}}));                  // 17-21
  ASSERT_TRUE(load_apply(m, 0, prop{{19, 0}, {}, "root=two"}));
  ASSERT_TRUE(load_apply(m, 22, prop{{}, at(30), "note=alone"}));                                          // 22
  ASSERT_TRUE(load_apply(m, 0, proof{{17, 18, 19, 20}}));
  ASSERT_TRUE(load_apply(m, 23, patch{{}, {}, {{at(40), 0}, {at(41), 1}, {at(42), 2}, {at(43), 3}}}));     // 23-26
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
std::uint32_t near(tulk_test::model_random& r, std::uint32_t id) {
  return r.chance(70) ? id % (LAST_ID + 3) : id;
}
link_id near(tulk_test::model_random& r, link_id l) { return {near(r, l.node), near(r, l.node2)}; }
template <class P>
void near_props(tulk_test::model_random& r, std::vector<P>& props) {
  for (auto& [id, text] : props) {
    id = near(r, id);
    if (r.chance(50)) text = r.chance(50) ? "root" : "state=end";
  }
}

void bring_near(tulk_test::model_random& r, edge& d) { d.left = near(r, d.left), d.right = near(r, d.right); }
void bring_near(tulk_test::model_random& r, prop& d) {
  d.link = near(r, d.link);
  if (r.chance(50)) d.prop = "root=x";
}
void bring_near(tulk_test::model_random& r, chg& d) { d.node = near(r, d.node); }
void bring_near(tulk_test::model_random& r, patch& d) {
  for (auto& [at_index, l] : d.links) at_index = 1 + at_index % (d.nodes.size() + 1), l = near(r, l);
  for (auto& [at_index, text] : d.props)
    if (r.chance(80)) at_index = 1 + at_index % (d.nodes.size() + 1);
  for (auto& [p, parent] : d.nodes)
    if (r.chance(50)) parent = parent % (d.nodes.size() + 1);
}
void bring_near(tulk_test::model_random& r, del& d) {
  near_props(r, d.props);
  for (auto& id : d.nodes) id = near(r, id);
}
void bring_near(tulk_test::model_random& r, proof& d) {
  for (auto& id : d.nodes) id = near(r, id);
}
void bring_near(tulk_test::model_random& r, reset0& d) {
  near_props(r, d.props);
  for (auto& id : d.nodes) id = near(r, id);
}
void bring_near(tulk_test::model_random& r, reset& d) {
  near_props(r, d.props);
  if (r.chance(70)) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = r.count(); i > 0; --i) ids.push_back(near(r, r.u32()));
    d.nodes = tulk::pack_ascending_ids(std::move(ids));
  }
}

int rounds() {
  const char* v = std::getenv("TULK_HOSTILE_ROUNDS");
  return v ? std::atoi(v) : 10000;
}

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
    for (int flips = static_cast<int>(r.below(3)); flips > 0; --flips) rec[r.below(static_cast<std::uint32_t>(rec.size()))] ^= static_cast<char>(1 + r.below(255));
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
  {
    tulk::edge_model::updater u(m);
    try {
      u.apply();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "apply after an accepted " << to_string(K::value) << ": " << e.what();
    }
  }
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
      case 0: one_round<tulk::add_edge_>(*m, r, bytes); break;
      case 1: one_round<tulk::add_prop_>(*m, r, bytes); break;
      case 2: one_round<tulk::chg_prop_>(*m, r, bytes); break;
      case 3: one_round<tulk::add_patch_>(*m, r, bytes); break;
      case 4: one_round<tulk::del_patch_>(*m, r, bytes); break;
      case 5: one_round<tulk::proofread_>(*m, r, bytes); break;
      case 6: one_round<tulk::reset_proofread_0_>(*m, r, bytes); break;
      default: one_round<tulk::reset_proofread_>(*m, r, bytes); break;
    }
  }
}

}  // namespace
