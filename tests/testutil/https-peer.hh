// A scripted HTTPS peer for downloader tests: listens on 127.0.0.1 (a port
// the system chooses) with a given certificate, runs on its own threads, and
// answers each request with what its script returns. Every request is
// recorded with its header fields. An answer may be parked: the request then
// gets no response at all while the peer lives.
//
//   tulk_test::https_peer peer(ca.server(), [](const tulk_test::http_seen& r) {
//     return r.target == "/a" ? tulk_test::http_answer::ok("bytes") : tulk_test::http_answer::status(404);
//   });
//   std::string url = peer.url("/a");
//
// The script runs on one of the peer's threads and may block for a while
// (gates); requests() and the counters may be read on any thread. The
// destructor drops every connection.
#pragma once

#include "testutil/test-ca.hh"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tulk_test {

struct http_seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  // Every value of a field, by exact name.
  std::vector<std::string> all(const std::string& name) const;
  std::string field(const std::string& name) const;
};

struct http_answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;
  bool park = false;

  static http_answer ok(std::string body) { return {200, std::move(body), {}, false}; }
  static http_answer status_only(int status, std::string body = "error page") {
    return {status, std::move(body), {}, false};
  }
  static http_answer parked() { return {0, {}, {}, true}; }
};

class https_peer {
 public:
  using script_fn = std::function<http_answer(const http_seen&)>;

  https_peer(const cert_files& cert, script_fn script);
  ~https_peer();
  https_peer(const https_peer&) = delete;
  https_peer& operator=(const https_peer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  std::vector<http_seen> requests() const;
  // Requests whose target is exactly target.
  std::size_t count(const std::string& target) const;
  int connections() const;
  int failed_handshakes() const;
  // Waits until at least n requests came; false when timeout passes first.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct state;

 private:
  std::shared_ptr<state> _s;
};

// "Basic " and the base64 of user:password, as an Authorization value.
std::string basic_auth(const std::string& user, const std::string& password);

}  // namespace tulk_test
