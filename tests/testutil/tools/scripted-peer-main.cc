// tulk-test-peer: the scripted protocol peer as a program of its own, for
// the black-box tests of the desktop programs.
//
//   tulk-test-peer SCRIPT CERT_CHAIN KEY LOG
//
// SCRIPT is scripted-peer.hh's text, files relative to the script's
// folder, and also "<TAG> !drop" (no reply, the connection closed) and
// "<TAG> !silent" (no reply at all). The peer listens on 127.0.0.1, prints
// its port and a newline on stdout, and appends each request it received
// to LOG as "<connection>\t<line>\t<body as hex>\n" (flushed as they come).
// It ends when its standard input closes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "testutil/scripted-peer.hh"

namespace {

using tulk_test::scripted_peer;
using tulk_test::scripted_reply;

std::string hex(const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each line on its own, so that the special replies keep their place in
// their tag's order.
void load_script(scripted_peer& peer, const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string line;
  while (std::getline(in, line)) {
    const auto blank = line.find(' ');
    const std::string tag = line.substr(0, blank), rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (rest == "!drop") {
      peer.add(tag, scripted_reply::drop());
    } else if (rest == "!silent") {
      peer.add(tag, scripted_reply::silence());
    } else {
      for (auto& [t, replies] : scripted_peer::parse(line, file.parent_path()))
        for (auto& r : replies) peer.add(t, std::move(r));
    }
  }
}

class log_writer {
 public:
  log_writer(boost::asio::io_context& io, const scripted_peer& peer, const std::string& path)
      : _timer(io), _peer(peer), _out(path, std::ios::app) {}
  void start() {
    _timer.expires_after(std::chrono::milliseconds(20));
    _timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto& reqs = _peer.requests();
      for (; _done < reqs.size(); ++_done)
        _out << reqs[_done].connection << '\t' << reqs[_done].line << '\t' << hex(reqs[_done].body) << '\n';
      _out.flush();
      start();
    });
  }
  void stop() { _timer.cancel(); }

 private:
  boost::asio::steady_timer _timer;
  const scripted_peer& _peer;
  std::ofstream _out;
  std::size_t _done = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " SCRIPT CERT_CHAIN KEY LOG\n";
    return 2;
  }
  try {
    boost::asio::io_context io;
    tulk_test::cert_files cert{argv[2], argv[2], argv[3]};
    scripted_peer peer(io, cert);
    load_script(peer, argv[1]);
    log_writer log(io, peer, argv[4]);
    log.start();
    std::cout << peer.port() << std::endl;
    // The end of stdin ends the peer.
    boost::asio::posix::stream_descriptor in(io, ::dup(0));
    char byte = 0;
    std::function<void(const boost::system::error_code&, std::size_t)> on_read;
    on_read = [&](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        log.stop();
        io.stop();
        return;
      }
      in.async_read_some(boost::asio::buffer(&byte, 1), on_read);
    };
    in.async_read_some(boost::asio::buffer(&byte, 1), on_read);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
