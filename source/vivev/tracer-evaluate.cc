// The evaluate mode (-E): the first unproofread node not yet judged picks
// the close-up cell; the evaluator scores the cell's nodes, and those
// judged correct are committed as proofreading marks. Ends when every
// unproofread node is judged or set aside.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

// The first unproofread node, in edge-table order, that is in none of
// the sets.
std::optional<std::pair<node_id, node_attr>> next_unjudged(const edge_model::view& v,
                                                            const std::vector<const trace::node_set*>& skip) {
  for (const auto& [eid, e] : v._edges)
    for (std::size_t i = 0; i < e.nodes.size(); ++i) {
      if (e.points[i].examined()) continue;
      bool skipped = false;
      for (const trace::node_set* s : skip) skipped = skipped || s->contains(e.nodes[i]);
      if (!skipped) return std::pair{e.nodes[i], e.points[i]};
    }
  return std::nullopt;
}

}  // namespace

std::uint64_t Tracer::first_pattern_chan() {
  invert_transforms();
  std::uint64_t hd = 0;
  for (std::size_t i = 0; i < _cubes.size() && hd == 0; ++i)
    if (_cubes[i].is_pattern) hd = i + 1;
  if (hd == 0) throw reported_error("no high-definition channel found");
  return hd;
}

void Tracer::run_evaluate(fiber_ctx& ctx) {
  prepare(ctx);
  _chan_hd = first_pattern_chan();
  start_cube_builder();
  trace::EvaluateAlg alg(_args.evaluator, hd_info().xform, _model);
  // Nodes the evaluator could not score here (too near the image border)
  // or whose marks the server would not take: not chosen again.
  trace::node_set aside;
  for (;;) {
    catch_up(ctx);
    std::optional<std::pair<node_id, node_attr>> next;
    {
      const auto rd = _model.lock_read();
      next = next_unjudged(rd, {&alg.negatives(), &alg.unscorable(), &aside});
    }
    if (!next) break;
    const node_attr& a = next->second;
    const cell_offset at = to_offset({a.x(), a.y(), a.z()});
    get_closeup(at, cell_centre(at), ctx);
    trace::EvaluateAlg::Job job{_cube_hd, _cube_hd_offset, {}};
    on_pool(ctx, [&] {
      job(alg);
      return true;
    });
    const bool judged = std::find(job.result.begin(), job.result.end(), next->first) != job.result.end();
    if (!job.result.empty()) {
      const std::vector<node_id> marked = job.result;
      delta<proofread_> d;
      d.nodes = std::move(job.result);
      if (!settle_submit(submit_commit(ctx, std::move(d)))) aside.insert(marked.begin(), marked.end());
    }
    if (!judged && !alg.negatives().contains(next->first)) aside.insert(next->first);
    select(ctx);
  }
  _conn.reset();
}

}  // namespace tulk::vivev
