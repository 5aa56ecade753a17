/*
 * Keeps a map entry for a name exactly while its run is under way: ask files a callback with the
 * run it starts or the one after, and finish or drop hands callbacks back uncalled.
 */
#include "vovoro/dump-runs.hh"

namespace tulk {

bool dump_runs::ask(const std::string& name, callback&& done) {
  auto [it, idle] = _runs.try_emplace(name);
  run& r = it->second;
  if (!idle) r.again = true;
  if (done) (idle ? r.done : r.done_again).push_back(std::move(done));
  return idle;
}

dump_runs::ended dump_runs::finish(const std::string& name) {
  ended e;
  const auto it = _runs.find(name);
  if (it == _runs.end()) return e;
  run& r = it->second;
  e.done = std::move(r.done);
  e.again = r.again;
  if (r.again) {
    // The entry stays, so a later ask still joins behind this new run.
    r.done = std::move(r.done_again);
    r.done_again.clear();
    r.again = false;
  } else {
    _runs.erase(it);
  }
  return e;
}

std::vector<dump_runs::callback> dump_runs::drop(const std::string& name) {
  std::vector<callback> out;
  const auto it = _runs.find(name);
  if (it == _runs.end()) return out;
  out = std::move(it->second.done);
  for (auto& f : it->second.done_again) out.push_back(std::move(f));
  _runs.erase(it);
  return out;
}

}  // namespace tulk
