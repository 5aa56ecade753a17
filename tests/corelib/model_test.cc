/*
 * Checks the basic types of the graph model: identifiers with their text form and hashes,
 * node_attr with its packed position and attributes, and the delta kinds. node_attr keeps
 * coordinates as fixed-point integers and puts type, radius and flags into the single word misc,
 * so several checks compare raw bits with the decoded values. For deltas, the run-time kind is
 * turned into a compile-time tag by delta_variant::do_select, which calls a generic functor with
 * it.
 */
#include "corelib/model.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

using tulk::delta_type;
using tulk::link_id;
using tulk::node_attr;
using tulk::node_id;

template <class T>
std::string text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(Identifiers, Printing) {
  EXPECT_EQ(text(node_id{7}), "@7");
  EXPECT_EQ(text(link_id{7, 0}), "@7");
  // A part that is zero is left out, and if both are zero a single 0 remains.
  EXPECT_EQ(text(link_id{9, 4}), "@9-4");
  EXPECT_EQ(text(link_id{}), "@0");
  EXPECT_EQ(text(link_id{0, 5}), "@5");
  EXPECT_EQ(text(tulk::commit_id{12}), "12");  // plain number
}

TEST(Identifiers, HashesAndEquality) {
  EXPECT_EQ(std::hash<node_id>{}(node_id{123}), 123u);
  // The first number fills the upper 32 bits, so swapped pairs hash differently; this expects a
  // 64-bit size_t.
  EXPECT_EQ(std::hash<link_id>{}(link_id{9, 4}), (std::size_t{9} << 32) | 4);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_NE((link_id{9, 4}), (link_id{4, 9}));
  EXPECT_TRUE((link_id{4, 9}) < (link_id{9, 4}));
  const tulk::prop_id p{5, "root"};
  EXPECT_EQ(std::hash<tulk::prop_id>{}(p), std::hash<std::string>{}("root") ^ 5u);
  EXPECT_EQ(p, (tulk::prop_id{5, "root"}));
  EXPECT_FALSE(p == (tulk::prop_id{6, "root"}));

  std::unordered_map<link_id, int> links{{{9, 4}, 1}, {{9, 0}, 2}};
  EXPECT_EQ(links.at({9, 4}), 1);
  EXPECT_EQ(links.at({9, 0}), 2);
}

TEST(NodeAttr, ConstructorsAndDecoding) {
  const node_attr a(1.5, 2, 3, 1.0, 2);
  EXPECT_EQ(a.ipos, (std::array<std::int32_t, 3>{1536, 2048, 3072}));
  // The type takes the low 5 bits of misc, the radius code the bits from 5 to 15, the flags the
  // upper half. The text form puts type before radius, the reverse of the constructor.
  EXPECT_EQ(a.misc, 0x3800u | 2);
  EXPECT_EQ(text(a), "(1.5,2,3;2,1)");
  EXPECT_EQ(a.type(), 2u);
  EXPECT_EQ(a.radius(), 1.0);
  EXPECT_EQ(a.flags(), 0u);
  EXPECT_FALSE(a.examined());

  // Types outside 0 to 30 end up as 31 instead of spilling into the radius bits.
  EXPECT_EQ(node_attr(0, 0, 0, 0, 40).type(), 31u);
  EXPECT_EQ(node_attr(0, 0, 0, 0, -1).type(), 31u);
  EXPECT_EQ(node_attr(0, 0, 0, 0, 31).type(), 31u);
  EXPECT_EQ(node_attr(0, 0, 0, -2.0, 3).misc, 0x4000u | 3);

  node_attr b(0, 0, 0);
  EXPECT_EQ(b.misc, 0u);
  b.misc = 0xF0012345u;
  // Setting the position must leave misc alone; 1e9 is out of range and is stored as infinity.
  b.pos({-1, 0.5, 1e9});
  EXPECT_EQ(b.misc, 0xF0012345u);
  EXPECT_EQ(b.ipos, (std::array<std::int32_t, 3>{-1024, 512, std::numeric_limits<std::int32_t>::max()}));
  EXPECT_EQ(b.z(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(b.flags(), 0xF0010000u);
  EXPECT_TRUE(b.examined());
  // The radius bits of 0x2345 are exponent 4 and mantissa 26: 2^(4 - 7) * (1 + 26 / 64) =
  // 0.17578125.
  EXPECT_EQ(text(b), "(-1,0.5,inf;5,0.175781)");  // flags are not shown
}

TEST(NodeAttr, Distance) {
  const node_attr a(1, 2, 3), b(4, 6, 3);
  EXPECT_EQ(a.dist_to(b), 5.0);
  EXPECT_EQ(a.dist_to(std::array<double, 3>{1, 2, 3}), 0.0);
  EXPECT_TRUE(std::isnan(a.dist_to(node_attr(std::nan(""), 0, 0))));
  // The coordinate was already stored as infinity, so the distance is infinite too.
  EXPECT_EQ(a.dist_to(node_attr(1e9, 0, 0)), std::numeric_limits<double>::infinity());
}

// 1024 and 1033 border the valid range; just 0 has the name "invalid", the other unknown values
// here give "invalid2".
TEST(DeltaType, Names) {
  const struct {
    int value;
    const char* name;
  } cases[] = {
      {0, "invalid"},       {1025, "add_edge_"},  {1026, "add_prop_"}, {1027, "chg_prop_"},
      {1028, "add_patch_"}, {1029, "del_patch_"}, {1030, "proofread_"}, {1031, "reset_proofread_0_"},
      {1032, "reset_proofread_"}, {1033, "invalid2"}, {1024, "invalid2"}, {65535, "invalid2"},
  };
  for (const auto& c : cases) EXPECT_EQ(tulk::to_string(static_cast<delta_type>(c.value)), c.name) << c.value;
}

TEST(DeltaVariant, DispatchesEveryKind) {
  for (int v = 1025; v <= 1032; ++v) {
    const auto t = static_cast<delta_type>(v);
    // The lambda is compiled once for each tag type, so the static_assert checks the traits of the
    // kinds at compile time, while the returned value shows that the right branch ran.
    const delta_type seen = tulk::delta_variant::do_select(t, [](auto tag) {
      using D = typename tulk::delta_traits<decltype(tag)>::delta_t;
      static_assert(std::is_same_v<D, tulk::delta<decltype(tag)>>);
      return decltype(tag)::value;
    });
    EXPECT_EQ(seen, t);
  }
}

TEST(DeltaVariant, RefusesOtherKinds) {
  const struct {
    int value;
    const char* what;
  } cases[] = {{0, "invalid delta type"}, {1024, "invalid delta type2"}, {1033, "invalid delta type2"}};
  for (const auto& c : cases) {
    try {
      tulk::delta_variant::do_select(static_cast<delta_type>(c.value), [](auto) {});
      // Reached if do_select returns instead of throwing.
      ADD_FAILURE() << c.value;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

}  // namespace
