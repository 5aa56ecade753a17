// The benchmark mode: proofreading marks on random unproofread stretches
// of the reconstruction, one commit at most every 2 seconds, until no
// unproofread node is left. It measures how long a lab's server takes to
// answer a commit ("dt: <ms>").
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

using clock = std::chrono::steady_clock;

// Fixed-point units around the centre in which candidates are collected
// (50 length units).
constexpr std::int64_t kReach = 51200;
// Nodes on each side of the chosen one that a mark covers.
constexpr std::uint32_t kSpan = 10;
constexpr auto kPace = std::chrono::seconds(2);

// A random unproofread node: the first of each edge in table order is the
// running choice, kept when a draw after an edge is divisible by 1000.
std::optional<node_attr> choose_centre(const edge_model::view& v, std::mt19937& eng) {
  std::optional<node_attr> current;
  for (const auto& [id, e] : v._edges) {
    if (!current) {
      for (const node_attr& p : e.points)
        if (!p.examined()) {
          current = p;
          break;
        }
    }
    if (current && eng() % 1000 == 0) break;
  }
  return current;
}

bool near(const node_attr& p, const node_attr& c) {
  for (int a = 0; a < 3; ++a) {
    const std::int64_t d = std::int64_t{p.ipos[a]} - c.ipos[a];
    if (d <= -kReach || d >= kReach) return false;
  }
  return true;
}

std::vector<node_id> collect(const edge_model::view& v, const node_attr& centre) {
  std::vector<node_id> out;
  for (const auto& [id, e] : v._edges)
    for (std::size_t i = 0; i < e.nodes.size(); ++i)
      if (!e.points[i].examined() && near(e.points[i], centre)) out.push_back(e.nodes[i]);
  return out;
}

// The unproofread nodes within kSpan of n along its edge; empty when n is
// gone, an isolated vertex, or proofread already.
delta<proofread_> mark_around(const edge_model::view& v, node_id n) {
  delta<proofread_> d;
  const auto at = v._nodes.find(n);
  if (at == v._nodes.end()) return d;
  std::uint32_t edge_id = at->second.edge;
  std::uint32_t index = at->second.index();
  if (edge_id == 0) {
    const auto vx = v._vertices.find(at->second.vertex);
    if (vx == v._vertices.end() || vx->second.edges.empty()) return d;
    edge_id = vx->second.edges.front().first;
    index = vx->second.edges.front().second ? ~0u : 0;
  }
  const auto e = v._edges.find(edge_id);
  if (e == v._edges.end()) return d;
  const auto& nodes = e->second.nodes;
  const auto& points = e->second.points;
  if (index == ~0u) index = static_cast<std::uint32_t>(nodes.size() - 1);
  if (index >= nodes.size() || points[index].examined()) return d;
  const std::size_t lo = index >= kSpan ? index - kSpan : 0;
  const std::size_t hi = std::min<std::size_t>(index + kSpan, nodes.size());
  for (std::size_t i = lo; i < hi; ++i)
    if (!points[i].examined()) d.nodes.push_back(nodes[i]);
  return d;
}

void shuffle(std::vector<node_id>& c, std::mt19937& eng) {
  if (c.size() < 2) return;
  for (std::size_t i = 0; i + 1 < c.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(0, c.size() - 1 - i);
    const std::size_t j = pick(eng);
    if (j != 0) std::swap(c[i], c[i + j]);
  }
}

}  // namespace

void Tracer::run_benchmark(fiber_ctx& ctx) {
  prepare(ctx);
  catch_up(ctx);
  std::mt19937 eng(std::random_device{}());
  std::vector<node_id> candidates;
  auto mark = clock::now();
  for (;;) {
    delta<proofread_> d;
    {
      const auto rd = _model.lock_read();
      if (candidates.empty()) {
        const auto centre = choose_centre(rd, eng);
        if (!centre) break;
        candidates = collect(rd, *centre);
      }
      const node_id n = candidates.back();
      candidates.pop_back();
      d = mark_around(rd, n);
    }
    if (d.nodes.empty()) continue;
    const auto t0 = clock::now();
    const submit_result r = submit_commit(ctx, std::move(d));
    settle_submit(r);
    // A benchmark that the server refuses measures nothing.
    if (r.first == SubmitRes::refused) throw reported_error("commit refused by server");
    if (r.first == SubmitRes::retry) shuffle(candidates, eng);
    const auto dt = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0);
    std::fprintf(stderr, "dt: %u\n", static_cast<unsigned>(dt.count()));
    // A plain sleep: the pace holds the whole client, by design.
    std::this_thread::sleep_until(mark + kPace);
    mark = clock::now();
  }
  _conn.reset();
}

}  // namespace tulk::vivev
