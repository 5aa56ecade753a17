// Following a repository in the client's graph model: a generated archive
// in the server's layout (10^5 small commits, about 10^6 nodes by default)
// is read into memory, then
//   - decoded alone, record by record (the floor),
//   - staged and committed in one batch, and in steps of 5 %,
//   - dumped as a snapshot and loaded back through init,
// and each is printed with commits/s and its ratio to the floor.
//
//   bench_graph_replay_bench CACHE_DIR [COMMITS]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/edge-model.hh"
#include "testutil/repo-gen.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// Loads commits 0 to n - 1 into memory, so the timed steps do not read the archive. A missing
// number throws instead of shortening the list, because main uses n as the commit count in its
// rates.
std::vector<tulk::mem_file> read_records(const fs::path& path, std::size_t n) {
  tulk::archive a(path.c_str(), true);
  std::vector<tulk::mem_file> out;
  out.reserve(n);
  std::array<char, 32> buf;
  for (std::size_t i = 0; i < n; ++i) {
    auto sb = a.reader_streambuf(tulk::to_string_lex(buf, i));
    if (!sb) throw std::runtime_error("missing commit " + std::to_string(i));
    tulk::mutable_mem_file f;
    // sgetn writes straight into the mapped tail, and add_tail counts in just the bytes that
    // arrived, so a short read leaves no gap. A result of 0 ends the record.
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
    // The delta follows the header in the same stream, so this must come after info.load.
    // do_select passes a tag whose type picks the matching delta and traits. A delta that does not
    // load adds nothing, and main then finds the count below n.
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
    // With 100000 records and a step of 5000 this applies after records 4999, 9999 and so on up to
    // 99999, 20 times. Testing step first keeps the modulo from dividing by zero.
    if (step && (i + 1) % step == 0) {
      tulk::edge_model::updater u(m);
      if (!u.apply()) throw std::runtime_error("apply failed");
    }
  }
  // Applies what the last full step left over, or everything when step is 0. If the record count
  // is a multiple of step, nothing new is staged by now and apply must still succeed.
  tulk::edge_model::updater u(m);
  if (!u.apply()) throw std::runtime_error("apply failed");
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
  fs::create_directories(dir);
  // The commit count is part of the name, so each size keeps its own archive and later runs of
  // that size skip the generation.
  const fs::path repo = dir / ("graph-replay-" + std::to_string(n) + ".repo");
  if (!fs::exists(repo)) {
    // The archive is built under another name and renamed once complete, so an interrupted run
    // leaves no partial file that would pass the exists check.
    const fs::path part = repo.string() + ".part";
    fs::remove(part);
    fs::remove(part.string() + "-lock");
    // About ten new nodes per commit.
    tulk_test::write_generated_repo(part, 20261226, n, {.mean_chain = 22});
    fs::rename(part, repo);
    fs::remove(part.string() + "-lock");
  }
  const auto records = read_records(repo, n);

  auto t0 = clock_type::now();
  const std::size_t decoded = decode_all(records);
  const double floor = since(t0);
  if (decoded != n) throw std::runtime_error("undecodable records");
  line("decode alone (floor)", n, floor, floor);

  tulk::edge_model batch;
  t0 = clock_type::now();
  replay(batch, records, 0);
  const double one = since(t0);
  line("stage + apply, one batch", n, one, floor);

  tulk::edge_model stepped;
  t0 = clock_type::now();
  // Below 20 commits n / 20 is 0, which makes this a single batch too.
  replay(stepped, records, n / 20);
  line("stage + apply, 5 % steps", n, since(t0), floor);

  // Dumped outside the timed part. The n given here is the count that init has to return below.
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
