/*
 * Tracks which derived values are out of date and which actions are due, using lists linked by
 * index inside the vectors. Registration stores each new id with the primaries it depends on;
 * change() walks those ids to invalidate secondaries and queue codes. get() recomputes a value on
 * demand, and apply_changes() empties both lists.
 */
#include "fix/state-manager.hh"

#include <algorithm>

#include "corelib/invariant.hh"

namespace tulk {

state_manager::~state_manager() {
  _codes.clear();
  _secondaries.clear();
  _primaries.clear();
}

state_manager::primary state_manager::add_primary() {
  _primaries.emplace_back();
  return {static_cast<std::uint32_t>(_primaries.size())};
}

void state_manager::merge_deps(const std::vector<std::uint32_t>& in, std::vector<std::uint32_t>& out) {
  std::vector<std::uint32_t> merged;
  merged.reserve(in.size() + out.size());
  // set_union needs both lists ascending and keeps the result so: {1,3} and {2,3} give {1,2,3}.
  // Its output must not overlap an input, hence the separate vector.
  std::set_union(out.begin(), out.end(), in.begin(), in.end(), std::back_inserter(merged));
  out = std::move(merged);
}

void state_manager::handle_deps(std::initializer_list<primary> prims, std::vector<std::uint32_t>& out) const {
  std::vector<std::uint32_t> ids;
  for (const primary& p : prims) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  merge_deps(ids, out);
}

state_manager::secondary state_manager::add_secondary(std::initializer_list<primary> prims, std::function<int()> fn) {
  std::vector<std::uint32_t> deps;
  handle_deps(prims, deps);
  return register_secondary(std::move(fn), std::move(deps));
}

void state_manager::add_codes(std::initializer_list<primary> prims, std::function<void()> fn) {
  std::vector<std::uint32_t> deps;
  handle_deps(prims, deps);
  register_code(std::move(fn), std::move(deps));
}

state_manager::secondary state_manager::register_secondary(std::function<int()> fn, std::vector<std::uint32_t> deps) {
  _secondaries.push_back(V2{0, false, std::move(fn), std::move(deps)});
  const auto id = static_cast<std::uint32_t>(_secondaries.size());
  for (std::uint32_t p : _secondaries.back().deps) _primaries.at(p - 1).secondaries.push_back(id);
  return {id};
}

void state_manager::register_code(std::function<void()> fn, std::vector<std::uint32_t> deps) {
  _codes.push_back(V3{false, 0, std::move(fn), std::move(deps)});
  const auto id = static_cast<std::uint32_t>(_codes.size());
  for (std::uint32_t p : _codes.back().deps) _primaries.at(p - 1).codes.push_back(id);
  queue(id);
}

void state_manager::queue(std::uint32_t code) {
  V3& c = _codes[code - 1];
  // Linking a code that is already on the list would overwrite its next and break the chain.
  if (c.pending) return;
  c.pending = true;
  c.next = _pending_head;
  _pending_head = code;
}

void state_manager::change(std::initializer_list<primary> prims) {
  for (const primary& p : prims) {
    const std::uint32_t ci = p.id;
    TULK_INVARIANT(ci != 0);
    V1& v = _primaries[ci - 1];
    if (v.changed) continue;
    v.changed = true;
    v.next = _changed_head;
    _changed_head = ci;
    for (std::uint32_t s : v.secondaries) _secondaries[s - 1].valid = false;
    // queue() inserts at the head, so walking backwards restores registration order: codes 1, 2, 3
    // are queued as 3, 2, 1 and run as 1, 2, 3 if none was pending before.
    for (auto it = v.codes.rbegin(); it != v.codes.rend(); ++it) queue(*it);
  }
}

int state_manager::get(secondary s) {
  V2& v = _secondaries[s.id - 1];
  if (!v.valid) {
    v.value = v.function();
    v.valid = true;
  }
  return v.value;
}

void state_manager::apply_changes() {
  // The marks are cleared before the first code runs, so changes() gives 0 from then on.
  for (std::uint32_t id = std::exchange(_changed_head, 0); id != 0;) {
    V1& v = _primaries[id - 1];
    v.changed = false;
    id = v.next;
  }
  for (std::uint32_t id = std::exchange(_pending_head, 0); id != 0;) {
    V3& c = _codes[id - 1];
    c.pending = false;
    c.function();
    // The link is read only after the call, so c and its next must stay unchanged while the code
    // runs.
    id = c.next;
  }
}

}  // namespace tulk
