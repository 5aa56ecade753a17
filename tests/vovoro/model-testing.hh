// Small helpers shared by the repository model's tests: payloads, commits
// from a client that holds every commit, and comparing a model with the
// reconstruction a generator tracked.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "testutil/repo-gen.hh"
#include "vovoro/vovoro-model.hh"

namespace model_testing {

using V = vovoro_model::verdict;
using edge = tulk::delta<tulk::add_edge_>;
using prop = tulk::delta<tulk::add_prop_>;
using chg = tulk::delta<tulk::chg_prop_>;
using patch = tulk::delta<tulk::add_patch_>;
using del = tulk::delta<tulk::del_patch_>;
using proof = tulk::delta<tulk::proofread_>;
using reset = tulk::delta<tulk::reset_proofread_>;
using reset0 = tulk::delta<tulk::reset_proofread_0_>;

inline tulk::mem_file bytes_file(std::string_view bytes) {
  tulk::mutable_mem_file f;
  f.append(bytes);
  return tulk::mem_file(std::move(f));
}

template <class K>
std::string encoded(const tulk::delta<K>& d) {
  std::stringbuf sb;
  tulk::delta_traits<K>::save(d, sb);
  return std::move(sb).str();
}

template <class K>
tulk::mem_file payload(const tulk::delta<K>& d) {
  return bytes_file(encoded(d));
}

// The history of a client that holds commits 0 .. n-1.
inline tulk::commit_history holding(std::uint32_t n) {
  tulk::commit_history h;
  if (n) h.body_count(n);
  return h;
}

// A live commit from a client that is up to date.
template <class K>
vovoro_model::commit_result commit_now(vovoro_model& m, const tulk::delta<K>& d, std::string who = "ann") {
  return m.commit(K::value, payload(d), std::move(who), holding(m.num_commits()));
}

// The model holds exactly what the generator tracked.
inline void expect_same(const vovoro_model::contents_t& c, const tulk_test::tracked_model& t) {
  EXPECT_EQ(c.last_nid, t.last_nid);
  ASSERT_EQ(c.nodes.size(), t.nodes.size());
  for (std::size_t i = 0; i < c.nodes.size(); ++i) {
    const auto& [id, val] = c.nodes[i];
    ASSERT_EQ(std::uint32_t{id}, std::get<0>(t.nodes[i])) << "node " << i;
    ASSERT_EQ(val.attr, std::get<1>(t.nodes[i])) << "node " << id;
    ASSERT_EQ(val.nref, std::get<2>(t.nodes[i])) << "node " << id;
  }
  EXPECT_EQ(c.links, t.links);
  ASSERT_EQ(c.props.size(), t.props.size());
  for (std::size_t i = 0; i < c.props.size(); ++i) {
    ASSERT_EQ(std::uint32_t{std::get<0>(c.props[i])}, std::get<0>(t.props[i]));
    ASSERT_EQ(std::get<1>(c.props[i]), std::get<1>(t.props[i]));
    ASSERT_EQ(std::get<2>(c.props[i]), std::get<2>(t.props[i]));
  }
  EXPECT_EQ(c.logs, t.logs);
}

inline tulk::node_attr at(double x, double y, double z, tulk::misc_attr misc = 3) {
  tulk::node_attr a(x, y, z);
  a.misc = misc;
  return a;
}

}  // namespace model_testing
