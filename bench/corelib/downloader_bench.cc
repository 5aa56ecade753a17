// Downloader throughput from nginx over HTTPS on 127.0.0.1: 100 files of
// 1 MiB and 1000 of 64 KiB as one list each (a fresh cache per run), against
// curl --parallel --parallel-max 2 fetching the same URLs from the same
// server; MB/s, files/s and the ratio. Then the cache-hit path: a list whose
// files are all complete, from construction to the last get(), per file.
//
//   bench_corelib_downloader_bench [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/downloader.hh"
#include "corelib/streambuf.hh"
#include "testutil/test-ca.hh"
#include "testutil/temp-dir.hh"

// posix_spawnp takes the environment as an argument; this passes the bench's own on to nginx.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for nginx to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // The error_code overload turns a refused connection into false instead of an exception, so main
  // can poll while nginx starts.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Runs a list to the end; the bytes taken.
std::uint64_t run_list(boost::asio::io_context& io, const std::vector<std::string>& urls, int* failed) {
  // The cache-hit part runs several lists on one context. A run() that has ended leaves the
  // context stopped, and without restart() the next run() would return at once.
  io.restart();
  // Keeps run() from returning while no handler is queued; the last progress event releases it.
  auto work = boost::asio::make_work_guard(io);
  tulk::downloader dl(io.get_executor(), urls);
  std::uint64_t bytes = 0;
  std::size_t ok = 0;
  // The handler calls arm again through this reference. Both it and the captured locals stay alive
  // because io.run() blocks in this function.
  std::function<void()> arm = [&] {
    dl.async_wait([&](const std::error_code&, int progress) {
      // {null, 0} ends the batch (a failed item 0 looks the same; failures
      // are counted from the successes at the end).
      for (auto [file, index] = dl.get(); file; std::tie(file, index) = dl.get()) {
        // Seeking to the end yields the file's size without reading its contents.
        bytes += static_cast<std::uint64_t>(file->pubseekoff(0, std::ios::end, std::ios::in));
        ++ok;
      }
      // 1001 ends the list, and dropping the guard lets run() return. Any other value installs the
      // next wait.
      if (progress == 1001)
        work.reset();
      else
        arm();
    });
  };
  arm();
  io.run();
  *failed += static_cast<int>(urls.size() - ok);
  return bytes;
}

struct figures {
  double ours, curl;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  tulk_test::TestCA ca;
  ca.trust();
  tulk_test::TempDir dir("tulk-dlbench");
  const fs::path root = dir.path() / "www";
  fs::create_directories(root / "api/data/p/big");
  fs::create_directories(root / "api/data/p/small");
  fs::create_directories(dir.path() / "logs");
  std::string block(1 << 20, 'x');
  // Varied bytes in place of one repeated letter: bits 13 to 20 of the product are kept, so i = 0
  // gives 0 and i = 1 gives 187.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::uint16_t port = free_port();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/api/data/p/";
  struct set {
    const char* name;
    int count;
    std::size_t size;
    std::vector<std::string> urls;
  } sets[] = {{"big", 100, 1 << 20, {}}, {"small", 1000, 64 << 10, {}}};
  for (auto& s : sets)
    for (int i = 0; i < s.count; ++i) {
      std::string name = std::string(s.name) + "/f" + std::to_string(i) + ".webm";
      // Each file is a prefix of block, so block must be at least as long as the largest size. The
      // temporary stream closes at the end of the statement, before nginx serves the file.
      std::ofstream(root / "api/data/p" / name, std::ios::binary).write(block.data(), std::streamsize(s.size));
      s.urls.push_back(base + name);
    }
  const fs::path conf = dir.path() / "nginx.conf";
  // With no daemon and no master, the spawned pid is the server itself, so the kill and waitpid at
  // the end reach it. The temp paths keep nginx out of its system directories, and the high
  // keepalive limit avoids reconnects within a list of 1000.
  std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; error_log " << (dir.path() / "logs/error.log").string()
                      << ";\npid " << (dir.path() / "nginx.pid").string() << ";\nevents { worker_connections 256; }\n"
                      << "http { access_log off; client_body_temp_path " << dir.path().string() << "/t1; proxy_temp_path "
                      << dir.path().string() << "/t2; fastcgi_temp_path " << dir.path().string() << "/t3; uwsgi_temp_path "
                      << dir.path().string() << "/t4; scgi_temp_path " << dir.path().string() << "/t5;\n"
                      << "large_client_header_buffers 8 128k; keepalive_requests 100000; sendfile on;\n"
                      << "server { listen 127.0.0.1:" << port << " ssl; ssl_certificate " << ca.server().chain
                      << "; ssl_certificate_key " << ca.server().key << "; root " << root.string() << "; } }\n";
  std::string prefix = dir.path().string();
  std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf.string()};
  std::vector<char*> argv_n;
  // These pointers refer into args, which must stay unchanged until the spawn; the array has to
  // end in a null pointer.
  for (auto& a : args) argv_n.push_back(a.data());
  argv_n.push_back(nullptr);
  pid_t nginx = -1;
  if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, argv_n.data(), environ) != 0) {
    std::printf("nginx not found (scripts/install-deps --bench)\n");
    return 1;
  }
  // Waits up to about 5 s (100 tries, 50 ms apart), so that server start-up is not timed.
  for (int i = 0; i < 100 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::printf("%-24s %10s %10s %10s %10s %8s\n", "case", "ours MB/s", "curl MB/s", "ours f/s", "curl f/s", "ratio");
  for (auto& s : sets) {
    const fs::path cfg = dir.path() / (std::string(s.name) + ".curl");
    {
      // The inner scope closes the config before curl reads it. Each url gets its own output line.
      std::ofstream out(cfg);
      for (auto& u : s.urls) out << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string cmd = "curl --parallel --parallel-max 2 -sS --no-progress-meter -f --cacert " + ca.ca_file() + " -K " + cfg.string();
    double best_ours = 1e9, best_curl = 1e9;
    int failed = 0;
    std::uint64_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = clock_type::now();
      // A new context each round starts with an empty cache, so every round transfers the files
      // again. Its construction is inside the timed span.
      boost::asio::io_context io;
      // failed adds up over the rounds, while bytes holds the last round's total only.
      bytes = run_list(io, s.urls, &failed);
      best_ours = std::min(best_ours, seconds_since(t0));
      t0 = clock_type::now();
      if (std::system(cmd.c_str()) != 0) std::printf("curl failed\n");
      best_curl = std::min(best_curl, seconds_since(t0));
    }
    const double mb = double(s.count) * double(s.size) / 1e6;
    // The ratio is curl's time over ours, so above 1 the downloader is faster. The big set must
    // total 104857600 bytes, or the row is flagged.
    std::printf("%4d x %7zu B %9s %10.1f %10.1f %10.0f %10.0f %8.2f%s\n", s.count, s.size, "", mb / best_ours,
                mb / best_curl, s.count / best_ours, s.count / best_curl, best_curl / best_ours,
                failed || bytes != s.count * s.size ? "  (FAILED FILES)" : "");
    std::fflush(stdout);
  }

  // Cache hits: one context keeps the cache; the second list finds every file.
  {
    boost::asio::io_context io;
    auto& urls = sets[1].urls;
    int failed = 0;
    auto fetch = [&] { run_list(io, urls, &failed); };
    // Untimed: fills the cache that the timed rounds below read from.
    fetch();
    double best = 1e9;
    for (int r = 0; r < std::max(rounds, 5); ++r) {
      auto t0 = clock_type::now();
      fetch();
      best = std::min(best, seconds_since(t0));
    }
    std::printf("cache hit: %.2f us per file (list of %zu, construction to last get)\n", best * 1e6 / double(urls.size()),
                urls.size());
  }
  // Waiting after the signal reaps nginx before the directory and certificates it uses go out of
  // scope.
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  return 0;
}
