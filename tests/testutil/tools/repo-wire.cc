// tulk-test-repo: a tiny protocol client for the black-box tests of the
// desktop programs, so that a Python test can lay out a repository on a
// real tulk-vovoro and read back what a program committed.
//
//   tulk-test-repo PORT USER PASSWORD REPO commit   < script
//   tulk-test-repo PORT USER PASSWORD REPO commits
//   tulk-test-repo PORT USER PASSWORD REPO records [FROM UPTO] > commits.bin
//
// The server is 127.0.0.1:PORT, verified against SSL_CERT_FILE. A script
// line is "edge X,Y,Z X,Y,Z ..." (a chain of new nodes, radius 1, type 3)
// or "prop NODE TEXT" (a property of an existing node); each is one commit,
// and "nid0 <first new id>" is printed for it. "commits" prints
// "<id> <kind> <author>" per commit, oldest first; "records" writes the
// commits (numbers FROM to below UPTO) as GET.COMMITS sends them (each header, then its delta). Errors go to stderr
// with status 1.
#include <iostream>
#include <sstream>
#include <string>

#include "vovoro/server-fixture.hh"

namespace {

tulk::delta<tulk::add_edge_> parse_edge(std::istringstream& in) {
  tulk::delta<tulk::add_edge_> d;
  std::string point;
  while (in >> point) {
    double x = 0, y = 0, z = 0;
    char c1 = 0, c2 = 0;
    std::istringstream p(point);
    p.imbue(std::locale::classic());
    if (!(p >> x >> c1 >> y >> c2 >> z) || c1 != ',' || c2 != ',') throw std::runtime_error("bad point: " + point);
    d.nodes.emplace_back(x, y, z, 1.0, 3);
  }
  if (d.nodes.size() < 2) throw std::runtime_error("an edge needs two points");
  return d;
}

void run_script(server_testing::client& c, std::uint64_t count) {
  if (count) c.catch_up(count);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    tulk::vivev_api::commit_result r;
    if (word == "edge") {
      r = c.commit(parse_edge(in));
    } else if (word == "prop") {
      tulk::delta<tulk::add_prop_> p;
      std::uint32_t node = 0;
      if (!(in >> node >> p.prop)) throw std::runtime_error("bad prop line: " + line);
      p.link = {tulk::node_id(node), tulk::node_id(0)};
      r = c.commit(p);
    } else {
      throw std::runtime_error("unknown script line: " + line);
    }
    if (r.nid0 == 0) throw std::runtime_error("commit refused: " + line);
    std::cout << "nid0 " << r.nid0 << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 8 && std::string_view(argv[5]) == "records")) {
    std::cerr << "usage: " << argv[0] << " PORT USER PASSWORD REPO {commit|commits|records [FROM UPTO]}\n";
    return 2;
  }
  try {
    std::uint64_t count = 0;
    auto c = server_testing::open_repo(static_cast<std::uint16_t>(std::stoul(argv[1])), argv[2], argv[3], argv[4],
                                       &count);
    const std::string what = argv[5];
    if (what == "commit") {
      run_script(*c, count);
    } else if (what == "commits") {
      if (count)
        for (const auto& r : c->catch_up(count))
          std::cout << r.info.id << ' ' << tulk::to_string(r.info.type) << ' ' << r.info.who << '\n';
    } else if (what == "records") {
      // As GET.COMMITS sends them: each header, then its delta.
      std::stringbuf sb;
      const std::uint64_t from = argc == 8 ? std::stoull(argv[6]) : 0, upto = argc == 8 ? std::stoull(argv[7]) : count;
      if (count)
        for (const auto& r : c->catch_up(count)) {
          if (r.info.id < from || r.info.id >= upto) continue;
          r.info.save(sb);
          sb.sputn(r.delta.data(), static_cast<std::streamsize>(r.delta.size()));
        }
      std::cout << std::move(sb).str();
    } else {
      std::cerr << "unknown action: " << what << '\n';
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
