// tulk-export --raw against its floors. For 10^4 and 10^5 small commits (a
// generated history of every delta kind, stored as the server's repository)
// it times, on loopback TLS with the real tulk-vovoro:
//   - the whole program: start, login, GET.COMMITS, the archive written and
//     synced once, moved into place;
//   - the server's GET.COMMITS stream alone (one client, the same request);
//   - a raw LMDB write of the same records (one transaction per record, the
//     same keys, no syncing but one sync at the end), the storage's floor;
// and prints commits/s, MB/s of record bytes and the ratios.
//
//   bench_export_raw_export_bench [DIR] [COMMITS...]
//
// DIR (default: a new folder in the working directory) should lie on the
// disk to be measured. The programs are build/bin/tulk-vovoro and
// build/bin/tulk-export (TULK_BUILD_DIR overrides the build folder).
#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/encode.hh"
#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "vovoro/server-fixture.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// The records as the server sends them: GET.COMMITS with an empty history.
tulk::mem_file fetch_all(server_testing::client& c, std::uint64_t n, double& secs) {
  const auto t0 = clock_type::now();
  auto f = c.get(c.api.get_commits(c.end, tulk_test::file_of(server_testing::encoded(tulk::commit_history())), n)).file;
  secs = seconds_since(t0);
  return f;
}

// One transaction per record, keys as the archive makes them.
double lmdb_floor(const fs::path& path, const std::vector<server_testing::record>& recs) {
  std::vector<std::string> bytes;
  for (const auto& r : recs) {
    std::stringbuf sb;
    r.info.save(sb);
    bytes.push_back(sb.str() + r.delta);
  }
  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "env_create");
  check(mdb_env_set_mapsize(env, std::size_t{1} << 34), "set_mapsize");
  const auto t0 = clock_type::now();
  check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0640), "env_open");
  MDB_dbi dbi = 0;
  std::array<char, 32> name{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    if (i == 0) check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
    std::string key(tulk::to_string_lex(name, i));
    key += "\xff";
    key += '\0';
    std::string value = '\0' + bytes[i];  // the last-chunk flag
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    check(mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE), "put");
    check(mdb_txn_commit(txn), "txn_commit");
  }
  check(mdb_env_sync(env, 1), "env_sync");
  const double secs = seconds_since(t0);
  mdb_env_close(env);
  return secs;
}

void bench(const fs::path& dir, std::uint64_t n) {
  server_testing::server_fixture srv;
  srv.write_tables({{"root", 0, "bench-pw"}}, {{"brain", 1}});
  tulk_test::write_generated_repo(srv.conf / "REPO" / "brain.repo", 20260101, n, {.mean_chain = 2});
  srv.start();
  server_testing::client c(srv.port);
  c.login("root", "bench-pw");
  std::uint64_t count = 0;
  for (int i = 0; i < 2000 && count == 0; ++i) {
    auto r = c.outcome(c.api.select(c.end, "brain"));
    if (r.has_value()) count = r.get().commit_count;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (count != n) throw std::runtime_error("repository not loaded");

  double stream_secs = 0;
  fetch_all(c, n, stream_secs);  // warm
  const tulk::mem_file all = fetch_all(c, n, stream_secs);
  const double mb = static_cast<double>(all.length()) / 1e6;

  const fs::path out = dir / ("export-" + std::to_string(n) + ".repo");
  fs::remove(out);
  tulk_test::write_file(dir / "pw", "bench-pw\n");
  const auto t0 = clock_type::now();
  const auto r = tulk_test::run_child(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" < \"$TULK_BENCH_STDIN\"", tulk_test::build_dir() + "/bin/tulk-export", "--raw",
                  "root@127.0.0.1:" + std::to_string(srv.port) + "/brain", out.string()},
      {{"TULK_DEBUG", std::nullopt}, {"TULK_BENCH_STDIN", (dir / "pw").string()}}, std::chrono::seconds(600));
  const double export_secs = seconds_since(t0);
  if (r.status != 0 || !fs::exists(out)) throw std::runtime_error("export failed: " + r.err);

  const fs::path floor_path = dir / ("floor-" + std::to_string(n) + ".mdb");
  fs::remove(floor_path);
  fs::remove(floor_path.string() + "-lock");
  const double lmdb_secs = lmdb_floor(floor_path, server_testing::records_of(all));

  std::printf("%8llu commits, %.2f MB of records\n", static_cast<unsigned long long>(n), mb);
  const auto line = [&](const char* what, double secs) {
    std::printf("  %-34s %8.3f s %10.0f commits/s %8.1f MB/s\n", what, secs, static_cast<double>(n) / secs,
                mb / secs);
  };
  line("tulk-export --raw (whole run)", export_secs);
  line("server GET.COMMITS stream", stream_secs);
  line("raw LMDB write, 1 txn/record", lmdb_secs);
  std::printf("  ratios: export / stream %.2f, export / (stream + LMDB) %.2f\n", export_secs / stream_secs,
              export_secs / (stream_secs + lmdb_secs));
  fs::remove(out);
  fs::remove(floor_path);
  fs::remove(floor_path.string() + "-lock");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "raw-export-bench";
  fs::create_directories(dir);
  std::vector<std::uint64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  try {
    for (const auto n : sizes) bench(dir, n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
