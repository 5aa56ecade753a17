/*
 * Confines a scripted_peer to the thread that runs _io. The constructor makes the peer before that
 * thread starts; later calls go through on_peer, which posts a task and blocks for its result. A
 * call from the peer's own thread would therefore wait for itself forever.
 */
#include "testutil/peer-thread.hh"

namespace tulk_test {

// The guard keeps run() from returning while the peer has nothing to do.
peer_thread::peer_thread(const cert_files& cert) : _guard(std::in_place, _io.get_executor()) {
  _peer.emplace(_io, cert);
  _thread = std::thread([this] { _io.run(); });
}

peer_thread::~peer_thread() {
  // Until the guard is released, run() cannot return and join() would hang.
  _guard.reset();
  boost::asio::post(_io, [this] { _peer.reset(); });
  _thread.join();
}

void peer_thread::add(const std::string& tag, scripted_reply r) {
  on_peer([&](scripted_peer& p) { p.add(tag, std::move(r)); });
}

void peer_thread::add_first_load(const std::string& select_line, scripted_reply model, const std::string& login_line,
                                 const std::string& catalog) {
  // One task queues all five replies, so no other task sees half the script.
  on_peer([&](scripted_peer& p) {
    p.add("LOGIN", scripted_reply::header(login_line));
    p.add("SELECT", scripted_reply::header(select_line));
    p.add("GET.CATALOG", scripted_reply::with_stream("OK", catalog));
    p.add("GET.STATE", scripted_reply::header("NO Not found."));
    p.add("GET.MODEL", std::move(model));
  });
}

std::uint16_t peer_thread::port() {
  return on_peer([](scripted_peer& p) { return p.port(); });
}

std::vector<std::string> peer_thread::lines() {
  return on_peer([](scripted_peer& p) { return p.lines(); });
}

std::vector<received_request> peer_thread::requests() {
  return on_peer([](scripted_peer& p) { return p.requests(); });
}

}  // namespace tulk_test
