// tulk-test-scripted-peer: a protocol peer for black-box tests of the
// client programs.
//
//   tulk-test-scripted-peer CHAIN KEY SCRIPT RECORD
//
// Listens on 127.0.0.1 (a port the system picks) with the TLS certificate
// chain and key, prints the port on a line of its own, and answers by the
// script (testutil/scripted-peer.hh; body files relative to the script's
// folder). On SIGTERM or SIGINT, or after 60 seconds, it writes every
// request line received, in order, to RECORD and ends with status 0.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "testutil/scripted-peer.hh"
#include "testutil/temp-dir.hh"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CHAIN KEY SCRIPT RECORD\n", argv[0]);
    return 2;
  }
  try {
    namespace asio = boost::asio;
    asio::io_context io;
    const std::filesystem::path script = argv[3];
    tulk_test::cert_files cert{argv[1], argv[1], argv[2]};
    tulk_test::scripted_peer peer(io, cert,
                                  tulk_test::scripted_peer::parse(tulk_test::read_file(script), script.parent_path()));
    std::printf("%u\n", static_cast<unsigned>(peer.port()));
    std::fflush(stdout);
    asio::signal_set stop(io, SIGTERM, SIGINT);
    asio::steady_timer limit(io, std::chrono::seconds(60));
    const auto finish = [&] {
      std::string lines;
      for (const auto& l : peer.lines()) lines += l + "\n";
      tulk_test::write_file(argv[4], lines);
      io.stop();
    };
    stop.async_wait([&](const boost::system::error_code&, int) { finish(); });
    limit.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) finish();
    });
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted peer: %s\n", e.what());
    return 1;
  }
}
