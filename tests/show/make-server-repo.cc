// Builds a repository on a real tulk-vovoro (loopback TLS, throwaway CA)
// with two users taking turns, for the viewer's end-to-end playback check:
// ann's chain 1-2-3, bob's "root" on its first node, ann's branch on the
// middle node, bob's examined marks on the chain, ann's chain that closes a
// loop from the chain's end to the branch, bob's removal of the root.
//
// Usage: make-server-repo <out-dir>. Writes, into out-dir:
//   export.repo  tulk-export --raw of the project, taken while the server runs
//   server.repo  the server's own repository file, copied once it stopped
//                (without its lock file)
//   replies.txt  "start <ms>", one "commit <id> <who> <nid0>" per accepted
//                commit as the server answered it, "end <ms>"
// Exit status 0, or 1 with "error: " and the reason on stderr.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "export/export-run.hh"
#include "vovoro/server-fixture.hh"

namespace {

namespace fs = std::filesystem;
using server_testing::client;
using tulk::node_attr;

constexpr const char* kRootPw = "r00t-Secret";

std::string password_of(const std::string& user) { return user + "-Secret-7"; }

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

node_attr at(double x, double y, double z) { return node_attr(x, y, z, 1.0, 3); }

// The two authors' sessions; each catches up with the other's commits
// before it commits, so that every commit declares the whole history.
class two_users {
 public:
  explicit two_users(std::uint16_t port, std::ostream& log) : _log(log) {
    for (const char* user : {"ann", "bob"})
      _clients[user] = server_testing::open_repo(port, user, password_of(user), "brain");
  }

  // Commits d as user; returns the first node id the server answered.
  template <class K>
  std::uint32_t commit(const std::string& user, const tulk::delta<K>& d) {
    client& c = *_clients.at(user);
    if (_known[user] < _count) {
      c.catch_up(_count);
      _known[user] = _count;
    }
    // Distinct times, so that the order shows in them too.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto r = c.commit(d);
    if (r.nid0 == 0 || r.id != _count)
      throw std::runtime_error("commit " + std::to_string(_count) + " by " + user + " refused (id " +
                               std::to_string(r.id) + ")");
    _log << "commit " << r.id << ' ' << user << ' ' << r.nid0 << '\n';
    _known[user] = ++_count;
    return r.nid0;
  }

 private:
  std::ostream& _log;
  std::map<std::string, std::unique_ptr<client>> _clients;
  std::map<std::string, std::uint64_t> _known;
  std::uint64_t _count = 0;
};

void build(const fs::path& out) {
  std::ofstream log(out / "replies.txt");
  server_testing::server_fixture srv;
  srv.write_tables({{"root", 0, kRootPw}, {"ann", 2, password_of("ann")}, {"bob", 2, password_of("bob")}},
                   {{"brain", 1}});
  srv.start();
  if (!srv.proc || !srv.proc->running()) throw std::runtime_error("server did not start");
  // Root's select loads the repository for everyone.
  server_testing::open_repo(srv.port, "root", kRootPw, "brain");
  log << "start " << now_ms() << '\n';
  {
    two_users u(srv.port, log);
    const std::uint32_t a = u.commit("ann", tulk::delta<tulk::add_edge_>{{}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 0, 0)}});
    u.commit("bob", tulk::delta<tulk::add_prop_>{{a, 0}, {}, "root"});
    const std::uint32_t b = u.commit("ann", tulk::delta<tulk::add_edge_>{{a + 1, 0}, {}, {{}, at(10, 0, 10)}});
    u.commit("bob", tulk::delta<tulk::proofread_>{{a, a + 1, a + 2}});
    u.commit("ann", tulk::delta<tulk::add_edge_>{{a + 2, 0}, {b, 0}, {{}, at(20, 0, 10), {}}});
    u.commit("bob", tulk::delta<tulk::del_patch_>{{{a, "root"}}, {}});
  }
  log << "end " << now_ms() << '\n';
  const std::string locator = "bob@127.0.0.1:" + std::to_string(srv.port) + "/brain";
  const auto r = export_testing::run_export({"--raw", locator, (out / "export.repo").string()}, password_of("bob") + "\n");
  if (r.status != 0) throw std::runtime_error("tulk-export --raw failed: " + r.err);
  if (srv.stop() != 0) throw std::runtime_error("server did not stop cleanly: " + srv.proc->err());
  fs::copy_file(srv.conf / "REPO" / "brain.repo", out / "server.repo");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <out-dir>\n";
    return 2;
  }
  try {
    build(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
