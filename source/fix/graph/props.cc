// Staging a prop's add or change against the overlay and the committed
// table (the delete rows are del_prop's).
#include <utility>

#include "fix/graph/edge-model-priv.hh"

namespace tulk {

// One look-up of the overlay each: try_emplace leaves key and entry alone
// when the key is there.
bool edge_model::PRIV::stage_prop_add(prop_id&& id, std::string&& value) {
  staged<std::string> entry{VAL_STATE::add, std::move(value)};
  auto [it, fresh] = _props_d.try_emplace(std::move(id), std::move(entry));
  if (fresh) return !_props.contains(it->first);
  if (it->second.state != VAL_STATE::del) return false;
  it->second = {VAL_STATE::chg, std::move(entry.value)};
  return true;
}

bool edge_model::PRIV::stage_prop_chg(prop_id&& id, std::string&& value) {
  staged<std::string> entry{VAL_STATE::chg, std::move(value)};
  auto [it, fresh] = _props_d.try_emplace(std::move(id), std::move(entry));
  if (fresh) return _props.contains(it->first);
  if (it->second.state == VAL_STATE::del) return false;
  it->second.value = std::move(entry.value);
  return true;
}

bool edge_model::PRIV::has_prop(node_id n, std::string_view key) const {
  const prop_id id{n, std::string(key)};
  if (auto it = _props_d.find(id); it != _props_d.end()) return it->second.state != VAL_STATE::del;
  return _props.contains(id);
}

}  // namespace tulk
