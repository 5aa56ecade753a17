// Group commit: many live commits, one write transaction, one sync.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "corelib/print.hh"
#include "vovoro/model-priv.hh"

void vovoro_model::commit_group(std::span<group_entry> group) {
  PRIV& p = *_priv;
  std::lock_guard store(p._store_mtx);
  // A lone commit is stored before it is applied: when storing fails,
  // the model stays as it was and no reload is needed.
  p._grouping = group.size() > 1;
  p._group_failed = false;
  std::vector<commit_result*> stored;
  std::string why;
  for (group_entry& e : group) {
    if (p._broken || !why.empty()) {
      e.result = {verdict::error, 0, 0, 0, why.empty() ? PRIV::broken_text : why};
      continue;
    }
    try {
      modifier mod(*this, e.kind, std::move(e.payload));
      const auto pre = mod.prepare();
      e.result = pre.accepted ? mod.apply(std::move(e.who), e.history)
                              : commit_result{verdict::refused, 0, 0, pre.count, {}};
    } catch (const std::exception& ex) {
      e.result = {verdict::error, 0, 0, 0, ex.what()};
    }
    if (e.result.v == verdict::ok) stored.push_back(&e.result);
    // A record half written into the transaction spoils it.
    if (p._group_failed) why = e.result.message;
  }
  p._grouping = false;
  std::optional<tulk::archive::writer>& w = p._writer;
  if (why.empty() && w && w->active()) {
    try {
      if (!w->flush()) why = "failed to close file";
    } catch (const std::exception& ex) {
      why = ex.what();
    }
  }
  if (w) w->abort();  // a transaction not committed stores nothing
  if (why.empty()) {
    _num_commits.store(num_commits() + p._unstored, std::memory_order_release);
    p._unstored = 0;
    return;
  }
  if (p._unstored != 0) {
    // The tables hold commits that are not stored and cannot be taken
    // out again: they are built again from what the archive holds, so
    // commits go on once the disk takes them (a full disk, say).
    std::fprintf(stderr, "failed to store %u commits of %s: %s; replaying the stored ones\n", p._unstored,
                 path().c_str(), why.c_str());
    p._unstored = 0;
    try {
      reload_stored();
    } catch (const std::exception& ex) {
      p._broken = true;
      std::fprintf(stderr, "failed to replay %s: %s; no more commits until the repository is loaded again\n",
                   path().c_str(), ex.what());
    }
  }
  p._unstored = 0;
  for (commit_result* r : stored) *r = {verdict::error, 0, 0, 0, why};
}

void vovoro_model::reload_stored() {
  PRIV& p = *_priv;
  std::lock_guard lock(_mtx);
  _nodes = node_table{};
  _links = link_table{};
  _props = prop_table{};
  _logs.clear();
  _logs_applied = 0;
  _last_nid = 0;
  _nid_next = 1;
  // No record of a commit before the replay is kept, as after a start.
  p._spat_infos.clear();
  p._spat_boxes = tulk::box_columns{};
  p._lines.clear();
  // The snapshot's copy is taken whole again at the next dump.
  p._journal_on = false;
  p._journal = {};
  load();
}
