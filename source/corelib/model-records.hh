// The field lists of the model's records for the binary serializer, in
// encoding order. Include this to encode the model's records as parts of
// records of one's own; the records' own save and load need only model.hh
// and commit.hh.
#pragma once

#include <cstdint>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "corelib/serializer.hh"

namespace tulk::Serializer_PRIV_v0 {

template <class Tag>
struct int_repr<basic_id<Tag>> {
  using type = std::uint32_t;
};

template <>
struct record<link_id> {
  using type = fields<field<&link_id::node>, field<&link_id::node2>>;
};

// x, y, z, then the attribute word.
template <>
struct record<node_attr> {
  using type = fields<field<&node_attr::ipos>, field<&node_attr::misc>>;
};

template <>
struct record<commit_info> {
  using type = fields<field<&commit_info::id>, field<&commit_info::who>, field<&commit_info::when>,
                      field<&commit_info::nid0>, field<&commit_info::type>>;
};

// The tail goes newest first, each number a plain varint.
template <>
struct record<commit_history> {
  using type = fields<field<&commit_history::_base>, field<&commit_history::_sparse>>;
};

template <>
struct record<model_state::edge> {
  using type = fields<field<&model_state::edge::nodes, true>, field<&model_state::edge::points, true>>;
};

// Logs before props, whatever the order in memory.
template <>
struct record<model_state> {
  using type = fields<field<&model_state::commit_num>, field<&model_state::edges>, field<&model_state::logs>,
                      field<&model_state::props>>;
};

template <>
struct record<delta<add_edge_>> {
  using D = delta<add_edge_>;
  using type = fields<field<&D::left>, field<&D::right>, field<&D::nodes, true>>;
};

template <>
struct record<delta<add_prop_>> {
  using D = delta<add_prop_>;
  using type = fields<field<&D::link>, field<&D::node>, field<&D::prop>>;
};

template <>
struct record<delta<chg_prop_>> {
  using D = delta<chg_prop_>;
  using type = fields<field<&D::node>, field<&D::prop>>;
};

template <>
struct record<delta<add_patch_>> {
  using D = delta<add_patch_>;
  using type = fields<field<&D::links>, field<&D::props>, field<&D::nodes, true>>;
};

// Props before nodes.
template <>
struct record<delta<del_patch_>> {
  using D = delta<del_patch_>;
  using type = fields<field<&D::props>, field<&D::nodes, true>>;
};

template <>
struct record<delta<proofread_>> {
  using D = delta<proofread_>;
  using type = fields<field<&D::nodes, true>>;
};

template <>
struct record<delta<reset_proofread_0_>> {
  using D = delta<reset_proofread_0_>;
  using type = fields<field<&D::nodes, true>, field<&D::props>>;
};

// The packed id words are not difference-coded.
template <>
struct record<delta<reset_proofread_>> {
  using D = delta<reset_proofread_>;
  using type = fields<field<&D::nodes>, field<&D::props>>;
};

}  // namespace tulk::Serializer_PRIV_v0
