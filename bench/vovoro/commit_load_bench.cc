// Commit load on the real server: N client threads (1, 8, 64), each with
// its own connection over loopback TLS and its own account, commit small
// add_edge_ deltas (a chain of four new nodes, each client in a lane of its
// own) to one repository for a fixed time. A client starts holding every
// commit made before (as from a snapshot) and loads the commits it lacks
// (GET.COMMITS) up to the number a reply names, as the editor does, or
// (64 clients, "c") every commit it lacks after each of its own, which adds
// the load of streaming commits.
//
// The floor is the rate of synced LMDB write transactions of one small
// record each, in the same folder, on a file as large as the server's
// archive. The disk's rate drifts with other work on the machine, so the
// floor and the loads are measured in turns, round after round, and the
// medians of the rounds' ratios are printed beside each round's figures,
// the p50/p99 latency of the COMMIT round trip and the load average. A
// lone client waits for its replies awake, as the editor does.
// Then one GET.COMMITS of 10^5 commits stored before the start, beside a
// plain LMDB cursor scan of the same archive, and the rate of the
// repository model alone. Last, the processors that take the disk's
// completion interrupts and the share of the floor's transactions that ran
// on them: on a disk with one completion queue a thread sleeping through
// its syncs elsewhere is woken across processors, which on a virtual
// machine costs up to a third of the sync (the server's commit thread moves
// there for a lone client).
//
//   bench_vovoro_commit_load_bench [DIR] [--seconds S] [--rounds R] [--only L] [--preload N] [--server PATH]
//
// DIR (default: a new folder in the working directory) should lie on the
// disk to be measured. S seconds per load (default 2), R rounds (default
// 5); --preload N stores N commits before the start (default 10^5; 5 x
// 10^5 for a grown repository); --only runs one load, L one of 1, 8, 64, 64c (to profile the server
// meanwhile). The server is build/bin/tulk-vovoro (TULK_BUILD_DIR
// overrides the build folder), or PATH (an older build, for comparisons).
//
// Timing the server's system calls: strace stops the whole server at every
// call, also at the network thread's many non-blocking polls while a
// commit is out, and so stretches every figure it shows (the sync's among
// them); perf trace (-s for a summary) costs far less.
#include <lmdb.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/tls-context.hh"
#include "corelib/vivev-api.hh"
#include "testutil/run-child.hh"
#include "testutil/server-process.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "vovoro/disk-cpus.hh"
#include "vovoro/env.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr unsigned kMaxClients = 64;

tulk::mem_file file_of(const std::string& s) {
  tulk::mutable_mem_file f;
  f.append(s);
  return tulk::mem_file(std::move(f));
}

std::string chain_at(double x, double y) {
  tulk::delta<tulk::add_edge_> d;
  for (int i = 0; i < 4; ++i) {
    tulk::node_attr a(x + i, y, 0);
    a.misc = 3;
    d.nodes.push_back(a);
  }
  std::stringbuf sb;
  tulk::delta_traits<tulk::add_edge_>::save(d, sb);
  return std::move(sb).str();
}

// How long a client that waits awake polls its socket before it sleeps:
// as long as the editor's io thread stays awake for a commit's replies.
constexpr auto kAwakeLimit = std::chrono::milliseconds(2);

// Waits for a future on its own io_context. Awake, it polls the socket for
// up to kAwakeLimit first, as the editor does while a commit is out, so
// that the reply is read as it lands instead of after the thread's
// wake-up (which the server's send then pays for too). Only a lone client
// waits so: clients sharing this machine's processors with the server would
// take them from it, where each on a machine of its own would not.
template <class T>
T await(asio::io_context& io, tulk::future<T>&& f, bool awake = false) {
  std::optional<tulk::likely<T>> got;
  std::move(f).async_wait(io.get_executor(), [&](tulk::likely<T>&& r) { got.emplace(std::move(r)); });
  const auto sleep_after = clock_type::now() + kAwakeLimit;
  while (!got) {
    if (io.stopped()) io.restart();
    if (awake && clock_type::now() < sleep_after)
      io.poll();
    else
      io.run_one_for(std::chrono::seconds(1));
  }
  return std::move(*got).value();
}

// One client's connection and what it holds of the repository.
struct client {
  client(std::uint16_t port, const std::string& user)
      : ctx(tulk::connection::client_tls_context()), end(io.get_executor(), ctx, "127.0.0.1") {
    std::optional<boost::system::error_code> done;
    end->do_connect_cli(
        {asio::ip::make_address("127.0.0.1"), port},
        cbw::make<tulk::connection::impl::ConnOp>([&](const boost::system::error_code& ec) { done = ec; }));
    while (!done) io.run_one();
    if (*done) throw std::runtime_error("connect: " + done->message());
    await(io, api.handshake(end));
    if (await(io, api.login(end, user, "pw-" + user)).tier == 99) throw std::runtime_error("login refused");
    // It starts from the snapshot, holding every commit made so far.
    const std::uint64_t count = await(io, api.select(end, "bench")).commit_count;
    if (count) history.body_count(static_cast<std::uint32_t>(count));
  }

  // Loads the commits below upto that it lacks.
  void catch_up(std::uint64_t upto) {
    if (history.body_count() >= upto) return;
    std::stringbuf sb;
    history.save(sb);
    const tulk::mem_file body = await(io, api.get_commits(end, file_of(sb.str()), upto), awake).file;
    // Every record below upto is held now; the tail above stays.
    tulk::commit_history h;
    h.body_count(static_cast<std::uint32_t>(upto));
    std::vector<std::uint32_t> tail(history.tail().rbegin(), history.tail().rend());
    for (std::uint32_t t : tail)
      if (t > h.body_count() || (t == h.body_count())) h.add_tail(t);
    history = std::move(h);
    fetched += body.length();
  }

  asio::io_context io;
  asio::ssl::context ctx;
  tulk::client_end end;
  tulk::vivev_api api;
  tulk::commit_history history;
  std::uint64_t fetched = 0;
  // Polls while a reply is out (see await).
  bool awake = false;
};

struct load_result {
  double secs = 0;
  std::size_t commits = 0, retries = 0;
  std::vector<double> latencies_us;
};

// every: a client loads every commit it lacks after each `every`-th of
// its own (0: never); it always loads those up to the number a reply names.
// A lone client waits awake.
load_result run_load(std::uint16_t port, unsigned threads, double seconds, unsigned every) {
  std::vector<std::unique_ptr<client>> clients;
  for (unsigned i = 0; i < threads; ++i) {
    clients.push_back(std::make_unique<client>(port, "u" + std::to_string(i)));
    clients.back()->awake = threads == 1;
  }
  std::vector<load_result> per(threads);
  std::atomic<bool> go{false};
  const auto start = clock_type::now();
  const auto until = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  static std::atomic<unsigned> lane_base{0};
  const unsigned lanes = lane_base.fetch_add(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      client& c = *clients[i];
      load_result& r = per[i];
      while (!go) std::this_thread::yield();
      double y = 0;
      const double x = 1000.0 * (lanes + i);
      unsigned mine = 0;
      while (clock_type::now() < until) {
        const auto t0 = clock_type::now();
        const auto res = await(c.io, c.api.commit(c.end, tulk::delta_type::add_edge_, file_of(chain_at(x, y += 10)),
                                                  c.history.body_count(), c.history.tail_tip()),
                               c.awake);
        r.latencies_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        if (res.nid0 != 0) {
          ++r.commits;
          c.catch_up(every && ++mine % every == 0 ? res.id : res.upto);
          if (res.id >= c.history.body_count()) c.history.add_tail(static_cast<std::uint32_t>(res.id));
        } else {
          ++r.retries;
          c.catch_up(res.upto);
        }
      }
    });
  }
  go = true;
  for (auto& t : pool) t.join();
  load_result all;
  all.secs = std::chrono::duration<double>(clock_type::now() - start).count();
  for (auto& r : per) {
    all.commits += r.commits;
    all.retries += r.retries;
    all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  return all;
}

// The machine's load average over 1, 5 and 15 minutes: other work shares
// the processors and the disk.
std::string load_average() {
  double l[3] = {};
  if (getloadavg(l, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

double median(std::vector<double> v) { return percentile(v, 0.5); }

// The storage's floor: synced LMDB write transactions of one small record
// each, on a file of its own that holds as many records as the server's
// archive, so each transaction writes a tree of the same depth.
class lmdb_floor {
 public:
  lmdb_floor(const fs::path& path, std::size_t preload) : _disk(tulk::disk_cpus(path.parent_path().string())) {
    check(mdb_env_create(&_env), "mdb_env_create");
    check(mdb_env_set_mapsize(_env, std::size_t{1} << 32), "mdb_env_set_mapsize");
    check(mdb_env_open(_env, path.c_str(), MDB_NOSUBDIR, 0644), "mdb_env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(_env, nullptr, 0, &txn), "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &_dbi), "mdb_dbi_open");
    while (_n < preload) put(txn);
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~lmdb_floor() { mdb_env_close(_env); }
  lmdb_floor(const lmdb_floor&) = delete;
  lmdb_floor& operator=(const lmdb_floor&) = delete;

  // Transactions per second, for about `seconds`.
  double rate(double seconds) {
    std::size_t n = 0;
    const auto start = clock_type::now();
    double secs = 0;
    while ((secs = std::chrono::duration<double>(clock_type::now() - start).count()) < seconds) {
      MDB_txn* txn;
      check(mdb_txn_begin(_env, nullptr, 0, &txn), "mdb_txn_begin");
      put(txn);
      check(mdb_txn_commit(txn), "mdb_txn_commit");
      ++n;
      _near_disk += std::find(_disk.begin(), _disk.end(), static_cast<unsigned>(sched_getcpu())) != _disk.end();
    }
    _timed += n;
    return static_cast<double>(n) / secs;
  }

  // The processors that take the disk's completion interrupts when they are
  // some only (see vovoro/disk-cpus.hh), and the share of the timed
  // transactions that ran on them: one there is woken from its syncs
  // without crossing processors, as the server's commit thread is for a
  // lone client.
  const std::vector<unsigned>& disk() const { return _disk; }
  double near_disk() const { return _timed ? static_cast<double>(_near_disk) / static_cast<double>(_timed) : 0; }

 private:
  static void check(int rc, const char* what) {
    if (rc) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
  }
  void put(MDB_txn* txn) {
    char key[16];
    std::snprintf(key, sizeof key, "%010zu", _n++);
    MDB_val k{std::strlen(key), key}, v{_value.size(), _value.data()};
    check(mdb_put(txn, _dbi, &k, &v, 0), "mdb_put");
  }

  std::vector<unsigned> _disk;
  std::size_t _near_disk = 0, _timed = 0;
  MDB_env* _env = nullptr;
  MDB_dbi _dbi = 0;
  std::size_t _n = 0;
  std::string _value = chain_at(1, 2) + std::string(40, 'c');  // about a commit record
};

// Commits of the same deltas to a repository model in this process, one
// thread, synced as in the server: the model's own rate.
double model_rate(const fs::path& path, double seconds, bool sync = true) {
  vovoro_model::options o;
  o.sync = sync;
  vovoro_model m(path.string(), o);
  std::size_t n = 0;
  const auto start = clock_type::now();
  double secs = 0;
  // Up to date with what is stored already.
  tulk::commit_history h;
  if (m.num_commits()) h.body_count(m.num_commits());
  while ((secs = std::chrono::duration<double>(clock_type::now() - start).count()) < seconds) {
    const auto r = m.commit(tulk::delta_type::add_edge_, file_of(chain_at(-5000, 10.0 * n)), "u0", h);
    if (r.v != vovoro_model::verdict::ok) throw std::runtime_error("model refused a commit: " + r.message);
    h.add_tail(static_cast<std::uint32_t>(r.id));
    ++n;
  }
  return static_cast<double>(n) / secs;
}

// The history one GET.COMMITS loads: stored before the server starts,
// unsynced, in a region no client commits to (--preload N; the default
// makes a fresh repository, 5 x 10^5 and more a grown one).
std::uint32_t preloaded_commits = 100000;

void preload(const fs::path& repo) {
  vovoro_model::options o;
  o.sync = false;
  vovoro_model m(repo.string(), o);
  tulk::commit_history h;
  for (std::uint32_t n = 0; n < preloaded_commits; ++n) {
    const auto r =
        m.commit(tulk::delta_type::add_edge_, file_of(chain_at(-1000.0 - 10.0 * (n % 100), 10.0 * (n / 100))), "u0", h);
    if (r.v != vovoro_model::verdict::ok) throw std::runtime_error("model refused a preloaded commit: " + r.message);
    h.add_tail(static_cast<std::uint32_t>(r.id));
  }
}

// A plain LMDB cursor over every entry of the file, touching each value:
// entries per second.
double lmdb_scan_rate(const fs::path& path, std::size_t& entries) {
  MDB_env* env = nullptr;
  auto check = [](int rc, const char* what) {
    if (rc) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
  };
  check(mdb_env_create(&env), "mdb_env_create");
  check(mdb_env_set_mapsize(env, std::size_t{1} << 36), "mdb_env_set_mapsize");
  check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644), "mdb_env_open");
  const auto start = clock_type::now();
  MDB_txn* txn;
  check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  MDB_dbi dbi;
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  MDB_cursor* cur;
  check(mdb_cursor_open(txn, dbi, &cur), "mdb_cursor_open");
  MDB_val k, v;
  std::uint64_t sum = 0;
  entries = 0;
  while (mdb_cursor_get(cur, &k, &v, MDB_NEXT) == 0) {
    sum += static_cast<const unsigned char*>(v.mv_data)[v.mv_size - 1];
    ++entries;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  mdb_env_close(env);
  if (sum == 1) std::printf(" ");  // keeps the reads
  return static_cast<double>(entries) / secs;
}

void write_tables(const fs::path& conf) {
  std::string a = "# List of accounts:: name:tier:password-hash:gecos\n\n";
  for (unsigned i = 0; i < kMaxClients; ++i) {
    const std::string name = "u" + std::to_string(i);
    tulk::vovoro_env::bytes16 h;
    tulk::vovoro_env::prepare_hash(h, "pw-" + name);
    std::string hex(32, '\0');
    tulk::dump_binary(hex.data(), h.data(), 16);
    a += name + ":2:" + hex + ":" + name + "\n";
  }
  tulk_test::write_file(conf / "accounts", a);
  tulk_test::write_file(conf / "projects", "# List of projects:: name:stage:secret:description\n\nbench:1:" +
                                               std::string(32, '0') + ":bench\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir_arg;
  double seconds = 2;
  unsigned rounds = 5;
  std::string only;
  std::string server_path = tulk_test::build_dir() + "/bin/tulk-vovoro";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = std::stod(argv[++i]);
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::stoi(argv[++i]));
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = argv[++i];
    else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc)
      server_path = argv[++i];
    else if (std::strcmp(argv[i], "--preload") == 0 && i + 1 < argc)
      preloaded_commits = static_cast<std::uint32_t>(std::max(1ul, std::stoul(argv[++i])));
    else
      dir_arg = argv[i];
  }
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path dir =
      dir_arg.empty() ? fs::current_path() / ("commit-load-bench-" + std::to_string(::getpid())) : fs::path(dir_arg);
  fs::create_directories(dir);
  const fs::path conf = dir / "conf";
  fs::create_directories(conf);
  for (const char* d : {"ACL", "DATA", "REPO", "STATE"}) fs::create_directories(conf / d);

  tulk_test::TestCA ca;
  ca.trust();
  tulk_test::write_file(conf / "certificate", tulk_test::read_file(ca.server().chain));
  tulk_test::write_file(conf / "private.key", tulk_test::read_file(ca.server().key));
  write_tables(conf);
  const auto p0 = clock_type::now();
  preload(conf / "REPO" / "bench.repo");
  std::printf("preloaded %u commits in %.1f s\n", preloaded_commits,
              std::chrono::duration<double>(clock_type::now() - p0).count());

  // Without debug lines, which would cost the server time on every record.
  std::uint16_t port = 0;
  std::unique_ptr<tulk_test::server_process> server;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      port = a.local_endpoint().port();
    }
    server = std::make_unique<tulk_test::server_process>(
        server_path, std::vector<std::string>{"-d", conf.string(), "-b", "127.0.0.1:" + std::to_string(port)},
        std::vector<tulk_test::EnvChange>{{"TULK_DEBUG", std::nullopt}});
    // Ready once a client gets through to the loaded repository.
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    for (bool ready = false; !ready && server->running() && clock_type::now() < deadline;) {
      try {
        client probe(port, "u0");
        ready = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!server->running()) server.reset();
  }
  if (!server) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  // Other work on the machine changes the disk's sync rate from second
  // to second: each round measures the floor and then the loads beside
  // it, and the medians of the rounds' ratios are the figures.
  lmdb_floor floor(dir / "floor.lmdb", preloaded_commits);
  std::printf(
      "commit load, %u rounds of %.1f s per run, repository in %s, "
      "load average %s\n",
      rounds, seconds, (conf / "REPO").c_str(), load_average().c_str());
  struct config {
    const char* name;
    unsigned clients, every;
  };
  const config configs[] = {{"1", 1, 0}, {"8", 8, 0}, {"64", 64, 0}, {"64c", 64, 1}};
  constexpr std::size_t kConfigs = std::size(configs);
  std::vector<double> floors;
  std::vector<double> rates[kConfigs];
  std::vector<double> latencies[kConfigs];
  std::size_t retries[kConfigs] = {};
  std::printf(
      "\n(64c: each client loads every commit it lacks after each of "
      "its own; otherwise only those a reply\n"
      "names, as the editor does; ratio: to the floor, for 64c to the "
      "64 clients without; the lone client waits for its replies awake, as the editor does)\n");
  std::printf("%5s %9s", "round", "floor/s");
  for (const config& c : configs) std::printf(" %9s/s %5s", (std::string(c.name) + " cl").c_str(), "ratio");
  std::printf("  load\n");
  for (unsigned round = 0; round < rounds; ++round) {
    floors.push_back(floor.rate(seconds / 2));
    std::printf("%5u %9.0f", round + 1, floors.back());
    for (std::size_t k = 0; k < kConfigs; ++k) {
      if (!only.empty() && only != configs[k].name) {
        rates[k].push_back(0);
        std::printf(" %11s %5s", "-", "-");
        continue;
      }
      load_result r = run_load(port, configs[k].clients, seconds, configs[k].every);
      const double rate = static_cast<double>(r.commits) / r.secs;
      rates[k].push_back(rate);
      retries[k] += r.retries;
      latencies[k].insert(latencies[k].end(), r.latencies_us.begin(), r.latencies_us.end());
      std::printf(" %11.0f %5.2f", rate, configs[k].every ? rate / rates[k - 1].back() : rate / floors.back());
    }
    std::printf("  %s\n", load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("\n%8s %10s %10s %10s %8s\n", "clients", "median/s", "p50 us", "p99 us", "retries");
  for (std::size_t k = 0; k < kConfigs; ++k)
    std::printf("%8s %10.0f %10.0f %10.0f %8zu\n", configs[k].name, median(rates[k]), percentile(latencies[k], 0.5),
                percentile(latencies[k], 0.99), retries[k]);
  auto ratios = [&](std::size_t k, const std::vector<double>& base) {
    std::vector<double> out;
    for (std::size_t i = 0; i < base.size(); ++i) out.push_back(rates[k][i] / base[i]);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto show = [](const char* what, const std::vector<double>& r, const char* goal) {
    std::printf("%s: median %.2f (rounds from %.2f to %.2f; goal %s)\n", what, median(r), r.front(), r.back(), goal);
  };
  std::printf("\nfloor: median %.0f synced transactions/s (from %.0f to %.0f)\n", median(floors),
              *std::min_element(floors.begin(), floors.end()), *std::max_element(floors.begin(), floors.end()));
  if (only.empty()) {
    show("1 client, of the floor beside it", ratios(0, floors), "0.8");
    show("8 clients, of the floor beside it", ratios(1, floors), "none");
    show("64 clients, of the floor beside it", ratios(2, floors), "5");
    show("64 clients catching up after each commit, of the same without", ratios(3, rates[2]), "0.8");
  }

  double stream_rate = 0;
  {
    // One client that holds nothing loads the preloaded history.
    client c(port, "u0");
    c.history = {};
    const auto t0 = clock_type::now();
    c.catch_up(preloaded_commits);
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    stream_rate = preloaded_commits / secs;
    std::printf("\none GET.COMMITS of %u commits (%.1f MB): %.3f s, %.0f commits/s\n", preloaded_commits,
                static_cast<double>(c.fetched) / 1e6, secs, stream_rate);
  }
  double rtt_us = 0;
  {
    // A request the server answers on its event loop at once: the round
    // trip of the connection and TLS, waited for as the lone client waits.
    client c(port, "u0");
    c.awake = true;
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = clock_type::now();
      try {
        await(c.io, c.api.get_commit(c.end, 4294967295u), c.awake);
      } catch (const std::exception&) {
        // "NO Not found." is the answer wanted
      }
      us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    rtt_us = median(us);
  }
  server->signal(SIGINT);
  server->wait();

  std::size_t entries = 0;
  const double scan = lmdb_scan_rate(conf / "REPO" / "bench.repo", entries);
  std::printf(
      "plain LMDB cursor scan of the same archive: %zu entries, %.0f "
      "entries/s (GET.COMMITS: %.3f of it)\n",
      entries, scan, stream_rate / scan);
  const double raw = floor.rate(seconds);
  const double model = model_rate(dir / "model.repo", seconds);
  // The same on the archive the server used (10^5 and more records): its
  // larger tree makes each synced transaction write more pages.
  const double model_big = model_rate(conf / "REPO" / "bench.repo", seconds);
  std::printf("\nraw synced LMDB write transactions (the floor): %.0f/s\n", raw);
  std::printf(
      "repository model alone, one thread: %.0f commits/s (%.2f of the "
      "floor)\n",
      model, model / raw);
  std::printf("the same on the server's archive: %.0f commits/s (%.2f of the floor)\n", model_big, model_big / raw);
  // One client's commit, taken apart: a synced transaction (the floor),
  // the round trip, and the model's work without the sync.
  const double sync_us = 1e6 / raw;
  const double unsynced_us = 1e6 / model_rate(dir / "model-unsynced.repo", seconds, false);
  std::printf(
      "\none client's commit: p50 %.0f us; its parts: synced transaction %.0f us, round trip %.0f us, "
      "model without sync %.0f us;\n"
      "  the ceiling with them: %.2f of the floor; measured: %.2f (goal 0.8)\n",
      percentile(latencies[0], 0.5), sync_us, rtt_us, unsynced_us, sync_us / (sync_us + rtt_us + unsynced_us),
      median(ratios(0, floors)));
  if (floor.disk().empty()) {
    std::printf("the disk's completions: on every processor, or not known\n");
  } else {
    std::string cpus;
    for (unsigned c : floor.disk()) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    std::printf("the disk's completions land on processor %s; the floor's transactions ran there: %.0f%%\n",
                cpus.c_str(), 100 * floor.near_disk());
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
