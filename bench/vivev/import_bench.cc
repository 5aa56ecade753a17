// tulk-vivev's SWC import against its floor. A generated SWC file of N
// nodes (100 chains wandering through a 4096 x 4096 x 1024 image of cubes
// of 64 x 64 x 16, so the pieces cover many blocks) is imported by the
// Tracer in-process into the real tulk-vovoro on loopback TLS; then the
// very deltas the server stored are committed again, straight through
// tulk::vivev_api, into a second project of the same server. It prints
// nodes/s and pieces/s of both and the ratio of the times.
//
//   bench_vivev_import_bench [NODES...]     (default 100000)
//
// The server is build/bin/tulk-vovoro (TULK_BUILD_DIR overrides the build
// folder). The import's block lines go to stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench-main.hh"
#include "vivev/tracer.hh"
#include "vovoro/server-fixture.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using tulk::vivev::Tracer;

constexpr const char* kPw = "bench-pw";
constexpr const char* kCatalog =
    "[ds]\nlocation=v.nrrd\nsize=10 10 10\n"
    "[hd]\npattern=z<u$z>.webm\nsize=4096 4096 1024\ncubesize=64 64 16\n";

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// 100 chains of n / 100 nodes, steps of about 2 voxels in x and jitter in
// y and z; every tenth node starts a short branch of its own.
std::string generated_swc(std::uint64_t n) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  std::ostringstream os;
  os.precision(10);
  const std::uint64_t chains = 100, per = n / chains;
  std::uint64_t id = 0;
  for (std::uint64_t c = 0; c < chains; ++c) {
    double x = 64.0 + 37.0 * static_cast<double>(c % 10), y = 64.0 + 390.0 * static_cast<double>(c / 10), z = 500;
    for (std::uint64_t i = 0; i < per; ++i) {
      ++id;
      const bool branch = i % 10 == 5;
      const std::uint64_t parent = i == 0 ? 0 : branch ? id - 3 : id - 1;
      x += 2.0;
      y += jitter(rng);
      z += 0.3 * jitter(rng);
      if (x > 4000) x = 64, y += 64;
      os << id << " 3 " << x << ' ' << y << ' ' << z << " 1.25 " << (parent ? std::to_string(parent) : "-1") << '\n';
    }
  }
  return os.str();
}

std::uint64_t commit_count(std::uint16_t port, const std::string& repo) {
  std::uint64_t n = 0;
  server_testing::open_repo(port, "root", kPw, repo, &n);
  return n;
}

void bench(std::uint64_t n) {
  server_testing::server_fixture srv;
  srv.write_tables({{"root", 0, kPw}}, {{"brain", 1}, {"copy", 1}});
  tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", kCatalog);
  tulk_test::write_file(srv.conf / "DATA" / "copy.catalog", kCatalog);
  tulk_test::write_file(srv.dir / "in.swc", generated_swc(n));
  srv.start();

  Tracer::Args a;
  a.user = "root";
  a.password = kPw;
  a.host = "127.0.0.1";
  a.port = srv.port;
  a.repo = "brain";
  a.import_file = srv.dir / "in.swc";
  Tracer t(std::move(a));
  int status = -1;
  const auto t0 = clock_type::now();
  t.run().async_wait(t.io().get_executor(), [&](tulk::likely<int>&& r) { status = r.has_value() ? r.get() : -1; });
  t.io().run();
  const double import_secs = seconds_since(t0);
  t.pool().join();
  if (status != 0) throw std::runtime_error("import failed");

  // The stored deltas, committed again in their order into the copy.
  std::uint64_t pieces = 0;
  auto src = server_testing::open_repo(srv.port, "root", kPw, "brain", &pieces);
  const auto records = server_testing::records_of(
      src->get(src->api.get_commits(src->end, tulk_test::file_of(server_testing::encoded(tulk::commit_history())),
                                    pieces))
          .file);
  if (records.size() != pieces) throw std::runtime_error("not every piece read back");
  auto dst = server_testing::open_repo(srv.port, "root", kPw, "copy");
  const auto t1 = clock_type::now();
  for (const auto& r : records) {
    const auto got = dst->get(dst->api.commit(dst->end, r.info.type, tulk_test::file_of(r.delta),
                                              dst->history.body_count(), dst->history.tail_tip()));
    if (got.nid0 == 0) throw std::runtime_error("copy refused");
    dst->history.add_tail(static_cast<std::uint32_t>(got.id));
  }
  const double admit_secs = seconds_since(t1);
  if (commit_count(srv.port, "copy") != pieces) throw std::runtime_error("copy incomplete");

  const auto per_s = [](double count, double secs) { return count / secs; };
  const double nodes = static_cast<double>(n / 100 * 100), np = static_cast<double>(pieces);
  std::printf("%8llu nodes in %llu pieces\n", static_cast<unsigned long long>(n / 100 * 100),
              static_cast<unsigned long long>(pieces));
  std::printf("  %-40s %8.3f s %10.0f nodes/s %8.0f pieces/s\n", "tulk-vivev --import (read, cut, commit)",
              import_secs, per_s(nodes, import_secs), per_s(np, import_secs));
  std::printf("  %-40s %8.3f s %10.0f nodes/s %8.0f pieces/s\n", "same deltas through vivev_api (floor)", admit_secs,
              per_s(nodes, admit_secs), per_s(np, admit_secs));
  std::printf("  ratio import / floor: x%.2f\n", import_secs / admit_secs);
}

}  // namespace

int main(int argc, char** argv) { return vivev_bench::run_sizes(argc, argv, {100000}, bench); }
