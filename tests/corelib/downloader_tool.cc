// A small program built against the install tree (pkg-config tulkcore):
//   downloader_tool list OUTDIR URL...   fetch a list; file i goes to OUTDIR/i
//   downloader_tool destroy URL          start a fetch, drop it after 1 s
// Prints one line per result ("item I ok N" or "item I failed"), then
// "progress P" for every wait, and for destroy "destroyed in MS ms".
#include <corelib/downloader.hh>
#include <corelib/streambuf.hh>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

int list(const std::string& dir, const std::vector<std::string>& urls) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  tulk::downloader dl(io.get_executor(), urls);
  bool zero_done = false;
  std::function<void()> arm = [&] {
    dl.async_wait([&](const std::error_code&, int progress) {
      for (;;) {
        auto [file, index] = dl.get();
        if (!file) {
          // {null, 0} is "none left" and a failed item 0 alike: item 0
          // failed if it has not come once every file has finished.
          if (index == 0) {
            if (progress == 1001 && !zero_done) {
              zero_done = true;
              std::cout << "item 0 failed\n";
            }
            break;
          }
          std::cout << "item " << index << " failed\n";
          continue;
        }
        if (index == 0) zero_done = true;
        std::ofstream out(dir + "/" + std::to_string(index), std::ios::binary);
        std::size_t n = 0;
        char buf[65536];
        for (std::streamsize k; (k = file->sgetn(buf, sizeof buf)) > 0; n += std::size_t(k)) out.write(buf, k);
        std::cout << "item " << index << " ok " << n << "\n";
      }
      std::cout << "progress " << progress << "\n";
      if (progress == 1001)
        work.reset();
      else
        arm();
    });
  };
  arm();
  io.run_for(std::chrono::seconds(30));
  return 0;
}

int destroy(const std::string& url) {
  std::chrono::steady_clock::time_point t0;
  {
    boost::asio::io_context io;
    {
      std::optional<tulk::downloader> dl;
      dl.emplace(io.get_executor(), std::string(url));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the request is parked by then
      t0 = std::chrono::steady_clock::now();
    }
    io.stop();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "destroyed in " << ms << " ms\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "list") return list(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 2 && args[0] == "destroy") return destroy(args[1]);
    std::cerr << "usage: downloader_tool list OUTDIR URL... | destroy URL\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << "\n";
    return 1;
  }
}
