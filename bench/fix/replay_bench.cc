// Following a repository in the client's graph model: an archive made by
// the server's repository model (10^5 small commits, about 10^6 nodes by
// default, kept in CACHE_DIR) is read into memory, then
//   - decoded alone, record by record (the floor),
//   - replayed by the server's repository model from its archive (best of
//     three, the floor of the staging),
//   - staged as one GET.COMMITS reply in one batch of the clients' stream
//     loader, then applied,
//   - staged and committed record by record in one batch, and in steps of
//     5 %,
//   - dumped as a snapshot and loaded back through init,
// and each is printed with commits/s and its ratio to the floor.
//
//   bench_graph_replay_bench CACHE_DIR [COMMITS [--stage-only]]
//
// --stage-only stages the reply in one batch, applies it and stops: the run
// to profile.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "fix/graph/edge-model.hh"
#include "testutil/model-random.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// Small commits as editors make them: chains of about ten new nodes (half
// of them branching off an existing node), props, examined marks and small
// linked patches; each committed through the server's repository model, so
// the archive and its records are the server's own.
class history_maker {
 public:
  explicit history_maker(vovoro_model& m) : _m(m), _r(20261226) {}

  void commit_one() {
    const unsigned k = _r.below(100);
    if (k < 70 || _nodes.empty()) return add_chain();
    if (k < 85) return add_note();
    if (k < 95) return examine();
    add_patch();
  }

 private:
  template <class K>
  std::uint32_t commit(const tulk::delta<K>& d) {
    std::stringbuf sb;
    tulk::delta_traits<K>::save(d, sb);
    tulk::mutable_mem_file f;
    f.append(sb.view());
    tulk::commit_history h;
    if (_m.num_commits()) h.body_count(_m.num_commits());
    const auto r = _m.commit(K::value, tulk::mem_file(std::move(f)), "bench", h);
    if (r.v != vovoro_model::verdict::ok) throw std::runtime_error("commit refused: " + r.message);
    return r.nid;
  }

  tulk::node_attr point() {
    _at = {_at[0] + static_cast<std::int32_t>(_r.below(2049)) - 1024,
           _at[1] + static_cast<std::int32_t>(_r.below(2049)) - 1024,
           _at[2] + static_cast<std::int32_t>(_r.below(513)) - 256};
    return tulk::node_attr(_at, 2 | (6u << 11));
  }
  tulk::node_id some_node() { return _nodes[_r.below(static_cast<std::uint32_t>(_nodes.size()))]; }
  void added(std::uint32_t first, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) _nodes.push_back(first + static_cast<std::uint32_t>(i));
  }

  void add_chain() {
    tulk::delta<tulk::add_edge_> d;
    const bool branch = !_nodes.empty() && _r.chance(50);
    if (branch) {
      d.left = {some_node(), 0};
      d.nodes.emplace_back();
    } else {
      d.nodes.push_back(point());
    }
    for (std::uint32_t i = 9 + _r.below(9); i > 0; --i) d.nodes.push_back(point());
    added(commit(d), d.nodes.size() - (branch ? 1 : 0));
  }

  void add_note() {
    commit(tulk::delta<tulk::add_prop_>{{some_node(), 0}, {}, "note" + std::to_string(++_notes) + "=seen"});
  }

  void examine() {
    const tulk::node_id n = some_node();
    if (!_examined.insert(n).second) return add_note();
    commit(tulk::delta<tulk::proofread_>{{n}});
  }

  void add_patch() {
    tulk::delta<tulk::add_patch_> d;
    d.links = {{1, {some_node(), 0}}};
    d.nodes = {{{}, 0}, {point(), 1}, {point(), 2}, {point(), 2}, {point(), 4}};
    d.props = {{3, "state=end"}};
    added(commit(d), 4);
  }

  vovoro_model& _m;
  tulk_test::model_random _r;
  std::array<std::int32_t, 3> _at{};
  std::vector<tulk::node_id> _nodes;
  std::unordered_set<std::uint32_t> _examined;
  std::size_t _notes = 0;
};

std::vector<tulk::mem_file> read_records(const vovoro_model& m) {
  std::vector<tulk::mem_file> out;
  out.reserve(m.num_commits());
  for (std::uint32_t i = 0; i < m.num_commits(); ++i) {
    auto sb = m.get_commit(i);
    if (!sb) throw std::runtime_error("missing commit " + std::to_string(i));
    tulk::mutable_mem_file f;
    for (;;) {
      const auto room = f.map_tail();
      const auto got = sb->sgetn(room.data(), static_cast<std::streamsize>(room.size()));
      if (got <= 0) break;
      f.add_tail(static_cast<std::uint64_t>(got));
    }
    out.emplace_back(std::move(f));
  }
  return out;
}

// Decoding alone: header and delta of every record.
std::size_t decode_all(const std::vector<tulk::mem_file>& records) {
  std::size_t ok = 0;
  for (const auto& r : records) {
    auto sb = tulk::make_streambuf(tulk::mem_file(r));
    tulk::commit_info info;
    if (!info.load(*sb)) continue;
    ok += tulk::delta_variant::do_select(info.type, [&](auto kind) {
      tulk::delta<decltype(kind)> d;
      return tulk::delta_traits<decltype(kind)>::load(d, *sb);
    });
  }
  return ok;
}

// Stages every record, committing after each step records (0: once).
void replay(tulk::edge_model& m, const std::vector<tulk::mem_file>& records, std::size_t step) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    {
      tulk::edge_model::loader l(m);
      if (!l.load_file(tulk::mem_file(records[i]))) throw std::runtime_error("load failed at " + std::to_string(i));
    }
    if (step && (i + 1) % step == 0) {
      tulk::edge_model::updater u(m);
      if (!u.apply()) throw std::runtime_error("apply failed");
    }
  }
  tulk::edge_model::updater u(m);
  if (!u.apply()) throw std::runtime_error("apply failed");
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The records back to back, as one GET.COMMITS reply.
tulk::mem_file reply_of(const std::vector<tulk::mem_file>& records) {
  tulk::mutable_mem_file f;
  for (const auto& r : records) {
    auto sb = tulk::make_streambuf(tulk::mem_file(r));
    for (;;) {
      const auto room = f.map_tail();
      const auto got = sb->sgetn(room.data(), static_cast<std::streamsize>(room.size()));
      if (got <= 0) break;
      f.add_tail(static_cast<std::uint64_t>(got));
    }
  }
  return tulk::mem_file(std::move(f));
}

void line(const char* what, std::size_t commits, double secs, double floor) {
  std::printf("%-34s %8.3f s  %10.0f commits/s  %6.1fx floor\n", what, secs, commits / secs, secs / floor);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CACHE_DIR [COMMITS]\n", argv[0]);
    return 1;
  }
  const fs::path dir = argv[1];
  const std::size_t n = argc > 2 ? std::stoul(argv[2]) : 100000;
  const bool stage_only = argc > 3 && std::string(argv[3]) == "--stage-only";
  fs::create_directories(dir);
  const fs::path repo = dir / ("graph-replay-" + std::to_string(n) + ".repo");
  std::vector<tulk::mem_file> records;
  {
    const bool fresh = !fs::exists(repo);
    vovoro_model m(repo.string(), {.map_size = std::uint64_t{4} << 30, .sync = false});
    if (fresh) {
      history_maker make(m);
      while (m.num_commits() < n) make.commit_one();
    }
    records = read_records(m);
  }
  if (records.size() < n) throw std::runtime_error("archive holds fewer commits");
  if (stage_only) {
    tulk::edge_model m;
    tulk::commit_history h;
    tulk::commit_stream_loader ld(m, reply_of(records), h, n, n);
    const long f0 = minor_faults();
    const auto t0 = clock_type::now();
    if (ld.stage_batch() != tulk::commit_stream_loader::status::done) throw std::runtime_error(ld.refusal());
    std::printf("staged in %.3f s, %ld minor page faults\n", since(t0), minor_faults() - f0);
    const long f1 = minor_faults();
    const auto t1 = clock_type::now();
    {
      tulk::edge_model::updater u(m);
      if (!u.apply()) throw std::runtime_error("apply failed");
    }
    std::printf("applied in %.3f s, %ld minor page faults\n", since(t1), minor_faults() - f1);
    return 0;
  }
  auto t0 = clock_type::now();
  const std::size_t decoded = decode_all(records);
  const double floor = since(t0);
  if (decoded != n) throw std::runtime_error("undecodable records");
  line("decode alone (floor)", n, floor, floor);

  double server = 1e30;
  for (int round = 0; round < 3; ++round) {
    t0 = clock_type::now();
    vovoro_model m(repo.string(), {.map_size = std::uint64_t{4} << 30, .sync = false});
    server = std::min(server, since(t0));
    if (m.num_commits() != n) throw std::runtime_error("server replay short");
  }
  line("server repository replay", n, server, floor);

  const tulk::mem_file reply = reply_of(records);
  tulk::edge_model streamed;
  tulk::commit_history hist;
  t0 = clock_type::now();
  {
    tulk::commit_stream_loader ld(streamed, tulk::mem_file(reply), hist, n, n);
    if (ld.stage_batch() != tulk::commit_stream_loader::status::done) throw std::runtime_error(ld.refusal());
  }
  const double staging = since(t0);
  line("stage the reply, one batch", n, staging, floor);
  t0 = clock_type::now();
  {
    tulk::edge_model::updater u(streamed);
    if (!u.apply()) throw std::runtime_error("apply failed");
  }
  line("  then apply", n, since(t0), floor);
  std::printf("  one-batch staging: %.2fx the server's replay\n", staging / server);

  tulk::edge_model batch;
  t0 = clock_type::now();
  replay(batch, records, 0);
  const double one = since(t0);
  line("stage + apply, one batch", n, one, floor);

  tulk::edge_model stepped;
  t0 = clock_type::now();
  replay(stepped, records, n / 20);
  line("stage + apply, 5 % steps", n, since(t0), floor);

  const tulk::mem_file snap = batch.lock_read().dump_state(static_cast<std::int64_t>(n));
  tulk::edge_model loaded;
  t0 = clock_type::now();
  {
    tulk::edge_model::loader l(loaded);
    auto sb = tulk::make_streambuf(tulk::mem_file(snap));
    if (l.init(*sb) != n) throw std::runtime_error("snapshot refused");
  }
  {
    tulk::edge_model::updater u(loaded);
    if (!u.apply()) throw std::runtime_error("apply failed");
  }
  const double from_snap = since(t0);
  const auto r = batch.lock_read();
  std::printf("model: %zu nodes, %zu vertices, %zu edges, %zu props; snapshot %.1f MiB\n", r._nodes.size(),
              r._vertices.size(), r._edges.size(), r._props.size(), static_cast<double>(snap.length()) / (1 << 20));
  std::printf("%-34s %8.3f s  (replay %.3f s, %.1fx the snapshot)\n", "init + apply of the snapshot", from_snap, one,
              one / from_snap);
  return 0;
}
