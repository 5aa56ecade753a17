// Staging a prop's add or change against the overlay and the committed
// table (the delete rows are del_prop's).
#include <utility>

#include "fix/graph/edge-model-priv.hh"

namespace tulk {

// Adding over a staged delete becomes a change, since a committed value lies beneath. Adding what
// is already committed reports false, but the entry has been made by then. The committed look-up
// must come before id is moved.
bool edge_model::PRIV::stage_prop_add(prop_id&& id, std::string&& value) {
  auto it = _props_d.find(id);
  if (it == _props_d.end()) {
    const bool committed = maybe_committed(id.node) && _props.contains(id);
    _props_d.try_emplace(std::move(id), staged<std::string>{VAL_STATE::add, std::move(value)});
    return !committed;
  }
  if (it->second.state != VAL_STATE::del) return false;
  it->second = {VAL_STATE::chg, std::move(value)};
  return true;
}

bool edge_model::PRIV::stage_prop_chg(prop_id&& id, std::string&& value) {
  auto it = _props_d.find(id);
  if (it == _props_d.end()) {
    const bool committed = _props.contains(id);
    _props_d.try_emplace(std::move(id), staged<std::string>{VAL_STATE::chg, std::move(value)});
    return committed;
  }
  if (it->second.state == VAL_STATE::del) return false;
  // Only the value is replaced, so an added prop remains an add.
  it->second.value = std::move(value);
  return true;
}

// A staged entry decides alone: a staged delete hides a committed prop, and the committed table is
// asked only when there is no entry.
bool edge_model::PRIV::has_prop(node_id n, std::string_view key) const {
  const prop_id id{n, std::string(key)};
  if (auto it = _props_d.find(id); it != _props_d.end()) return it->second.state != VAL_STATE::del;
  return maybe_committed(n) && _props.contains(id);
}

}  // namespace tulk
