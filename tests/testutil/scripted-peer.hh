// A protocol peer driven by a script, on scripted_server: each request tag
// has a list of replies, used in order, the last one again for every
// further request of that tag; tags without a reply get "ERR unexpected".
//
// Script text, one reply a line ("#" lines and empty lines skipped):
//   <TAG> <reply line>               a header-only reply
//   <TAG> <reply line> < <file>      a reply with the file's bytes as body
// so "GET.MODEL NO Not found." or "GET.COMMITS OK < commits.bin".
//
//   tulk_test::scripted_peer peer(io, ca.server(), tulk_test::scripted_peer::parse(text, dir));
//   peer.add("COMMIT", scripted_reply::header("OK 500:1200:1190"));
//   ... peer.port(), peer.requests() ...
//
// parse throws std::runtime_error naming the line it cannot read. Threads
// as scripted_server: everything on the io_context's thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil/scripted-server.hh"

namespace tulk_test {

class scripted_peer {
 public:
  using script = std::map<std::string, std::vector<scripted_reply>>;

  static script parse(const std::string& text, const std::filesystem::path& dir);

  scripted_peer(boost::asio::io_context& io, const cert_files& cert, script s = {});

  // One more reply for tag, after those it has.
  void add(const std::string& tag, scripted_reply r);
  std::uint16_t port() const { return _server->endpoint().port(); }
  const std::vector<received_request>& requests() const { return _server->requests(); }
  // The request lines, in order.
  std::vector<std::string> lines() const;

 private:
  struct state {
    script replies;
    std::map<std::string, std::size_t> used;
  };
  std::shared_ptr<state> _s;
  std::unique_ptr<scripted_server> _server;
};

}  // namespace tulk_test
