// The tracing loop's work selection and the evaluator's patch pipeline.
//
// Selection: one pass (loose ends of the model, their votes, the choice
// of a cell, the queue emptied) for 10^5 and 10^6 loose ends spread over
// a large image, against one plain pass over the vertex table that reads
// every position (the floor).
// Scoring: EvaluateHelper::evaluate with an evaluator that answers at once,
// patches per second, against copying the same voxel bytes with memcpy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fix/graph/edge-model.hh"
#include "vivev/trace-alg.hh"
#include "vivev/work-cells.hh"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void commit(tulk::edge_model& m, tulk::delta<tulk::add_patch_>&& d) {
  {
    tulk::edge_model::loader ld(m);
    if (!m.load<tulk::add_patch_>(1, std::move(d))) std::abort();
  }
  tulk::edge_model::updater up(m);
  if (!up.apply()) std::abort();
}

// Edges of 10 points from random starts: two loose ends each.
void build_ends(tulk::edge_model& m, std::size_t ends, double box) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(0, box), step(-3, 3);
  tulk::delta<tulk::add_patch_> d;
  for (std::size_t e = 0; e < ends / 2; ++e) {
    double x = pos(rng), y = pos(rng), z = pos(rng) / 4;
    std::uint32_t parent = 0;
    for (int i = 0; i < 10; ++i) {
      d.nodes.emplace_back(tulk::node_attr(x += step(rng), y += step(rng), z += step(rng)), parent);
      parent = static_cast<std::uint32_t>(d.nodes.size());
    }
  }
  commit(m, std::move(d));
}

void bench_selection() {
  tulk::cube_info hd;
  hd.sizes = {60000, 60000, 15000};
  hd.cube_sizes = {128, 128, 64};
  hd.is_pattern = true;
  hd.xform.update_direction_inv();
  std::printf("%-10s %12s %12s %12s %8s\n", "ends", "floor s", "pass s", "ends/s", "ratio");
  for (std::size_t n : {std::size_t{100000}, std::size_t{1000000}}) {
    tulk::edge_model m;
    build_ends(m, n, 60000);
    const auto rd = m.lock_read();
    // Floor: one pass over the vertex table reading every position.
    auto t0 = clock_type::now();
    double sum = 0;
    for (const auto& [id, v] : rd._vertices) sum += v.attr.x() + v.attr.y() + v.attr.z() + double(v.edges.size());
    const double floor_s = seconds_since(t0);
    tulk::vivev::WorkCells cells;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      t0 = clock_type::now();
      const auto ends = tulk::vivev::loose_ends(rd);
      for (const auto& e : ends) cells.vote(hd, e.pos, e.dir, e.weight);
      const auto chosen = cells.choose({}, hd.cube_sizes);
      if (!chosen) std::abort();
      cells[*chosen].state = tulk::vivev::TaskInfo::chosen;
      cells.forget_queued();
      best = std::min(best, seconds_since(t0));
      if (ends.size() != n) std::abort();
    }
    std::printf("%-10zu %12.4f %12.4f %12.0f %8.1f%s\n", n, floor_s, best, double(n) / best, best / floor_s,
                sum == 0 ? " " : "");
  }
}

class answering_eval : public tulk::trace::Evaluator {
 public:
  void train(batch_source) override {}
  std::valarray<float> predict(const std::valarray<float>& p) override {
    std::valarray<float> r(0.0f, 3 * (p.size() / tulk::trace::kPatchSize));
    for (std::size_t k = 2; k < r.size(); k += 3) r[k] = 1;
    return r;
  }
  void load(std::istream&) override {}
  void save(std::ostream&) const override {}
};

void bench_scoring() {
  // A close-up cube of 3 x 3 x 3 cubes of 128 x 128 x 64, 1000 nodes in it.
  tulk::cube c(tulk::cube_type::u16, {384, 384, 192});
  std::mt19937 rng(5);
  auto* v = reinterpret_cast<std::uint16_t*>(c.data());
  for (std::size_t i = 0; i < c.zstride() * 192 / 2; ++i) v[i] = static_cast<std::uint16_t>(rng());
  tulk::edge_model m;
  tulk::delta<tulk::add_patch_> d;
  std::uniform_real_distribution<double> xy(30, 350), z(10, 180);
  const std::size_t nodes = 1000;
  for (std::size_t e = 0; e < nodes / 10; ++e) {
    std::uint32_t parent = 0;
    for (int i = 0; i < 10; ++i) {
      d.nodes.emplace_back(tulk::node_attr(xy(rng), xy(rng), z(rng)), parent);
      parent = static_cast<std::uint32_t>(d.nodes.size());
    }
  }
  commit(m, std::move(d));
  tulk::affine_xform xf;
  xf.update_direction_inv();
  answering_eval ev;
  tulk::trace::node_set negatives, unscorable;
  const int rounds = 5;
  auto t0 = clock_type::now();
  std::size_t scored = 0;
  for (int r = 0; r < rounds; ++r) {
    tulk::trace::EvaluateHelper h(ev, xf, m, negatives, unscorable, c, {0, 0, 0});
    scored += h.evaluate(nullptr).size();
  }
  const double eval_s = seconds_since(t0);
  // Floor: the same voxel bytes copied row by row.
  std::vector<char> dst(tulk::trace::kPatchSize * 2);
  t0 = clock_type::now();
  for (std::size_t p = 0; p < scored; ++p)
    for (std::uint32_t k = 0; k < tulk::trace::kPatchD; ++k)
      for (std::uint32_t j = 0; j < tulk::trace::kPatchH; ++j)
        std::memcpy(dst.data() + (k * 48 + j) * 96, c.data() + c.zstride() * (k + p % 100) + c.ystride() * j, 96);
  const double floor_s = seconds_since(t0);
  std::printf("\n%-10s %12s %12s %12s %8s\n", "patches", "floor s", "evaluate s", "patches/s", "ratio");
  std::printf("%-10zu %12.4f %12.4f %12.0f %8.1f%s\n", scored, floor_s, eval_s, double(scored) / eval_s,
              eval_s / floor_s, dst[5] == 1 ? " " : "");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_selection();
  bench_scoring();
  return 0;
}
