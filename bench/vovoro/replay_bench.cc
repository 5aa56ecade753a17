// Loading repositories by replay: generates mixed histories of 10^5 and
// 10^6 commits once (the large one holds about 10^7 nodes) into a cache
// folder, then loads each in a fresh process and prints commits/s and the
// peak resident memory of that process, and the time of one snapshot.
//
//   bench_vovoro_replay_bench CACHE_DIR [COMMITS ...]
//   bench_vovoro_replay_bench --replay ARCHIVE     (the measuring child)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "testutil/snapshot-pin.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace fs = std::filesystem;

int replay(const char* path) {
  const auto t0 = std::chrono::steady_clock::now();
  vovoro_model m(path);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%10u commits %10zu nodes %10zu links %8zu props  %7.2f s  %9.0f commits/s  peak RSS %7.1f MiB\n",
              m.num_commits(), m.nodes().size(), m.links().size(), m.props().size(), secs,
              m.num_commits() / secs, static_cast<double>(ru.ru_maxrss) / 1024);
  // The snapshot a client gets when it opens the repository.
  const auto d0 = std::chrono::steady_clock::now();
  const tulk::mem_file snap = vovoro_model::helper(m).dump_state();
  const double dump_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
  // Compared between builds: the bytes must not change.
  const std::string bytes = tulk_test::text_of(snap);
  const std::uint64_t pin = tulk_test::fnv1a(tulk_test::canonical_snapshot(bytes));
  std::printf("%10s snapshot of %.1f MiB in %.2f s, pinned hash %016llx, as dumped %016llx\n", "",
              static_cast<double>(snap.length()) / (1 << 20), dump_secs, static_cast<unsigned long long>(pin),
              static_cast<unsigned long long>(tulk_test::fnv1a(bytes)));
  return 0;
}

void ensure_repo(const fs::path& path, std::size_t n) {
  if (fs::exists(path)) return;
  const fs::path part = path.string() + ".part";
  fs::remove(part);
  fs::remove(part.string() + "-lock");
  std::printf("generating %zu commits into %s ...\n", n, path.c_str());
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  // About ten new nodes per commit.
  const auto gen = tulk_test::write_generated_repo(part, 20240601, n, {.mean_chain = 22});
  std::printf("  %zu live nodes, %.1f s\n", gen.num_nodes(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  fs::rename(part, path);
  fs::remove(part.string() + "-lock");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--replay") return replay(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CACHE_DIR [COMMITS ...]\n", argv[0]);
    return 1;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (const std::size_t n : sizes) {
    const fs::path repo = dir / ("replay-" + std::to_string(n) + ".repo");
    ensure_repo(repo, n);
    // A fresh process, so the peak memory is the load's alone.
    const auto r = tulk_test::run_child(self, {"--replay", repo.string()}, {{"TULK_DEBUG", std::nullopt}},
                                        std::chrono::seconds(3600));
    std::fputs(r.out.c_str(), stdout);
    if (r.status != 0) {
      std::fprintf(stderr, "replay failed (%d): %s\n", r.status, r.err.c_str());
      return 1;
    }
  }
  return 0;
}
