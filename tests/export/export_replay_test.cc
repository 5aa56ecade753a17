// The replay's refusals and its "none yet" cases, with the real tulk-export
// against a scripted protocol server (loopback TLS, throwaway CA) that
// answers GET.MODEL and GET.COMMITS with crafted bodies.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "export-run.hh"
#include "testutil/scripted-server.hh"
#include "testutil/test-ca.hh"

namespace {

using namespace export_testing;
namespace fs = std::filesystem;
using tulk_test::received_request;
using tulk_test::scripted_reply;

tulk::node_attr P(double x) { return tulk::node_attr(x, 0, 0, 1.0, 2); }

template <class K>
std::string record(std::uint32_t id, std::uint32_t nid0, const tulk::delta<K>& d) {
  // The type in the header comes from K, so it agrees with the delta that follows it.
  tulk::commit_info info{id, "ann", 0, nid0, K::value};
  std::stringbuf sb;
  info.save(sb);
  return sb.str() + server_testing::encoded(d);
}

std::string snapshot(const tulk::model_state& st) {
  std::stringbuf sb;
  st.save(sb);
  return sb.str();
}

// A snapshot with nodes 1 and 2 joined by one edge. commit_num tells how many commits it covers,
// so with 1 the replay goes on at commit id 1, whose new nodes would start at 3.
tulk::model_state chain_state(std::uint32_t commits) {
  tulk::model_state st;
  st.commit_num = commits;
  st.edges.push_back({{1, 2}, {P(1), P(2)}});
  return st;
}

using edge = tulk::delta<tulk::add_edge_>;
using prop = tulk::delta<tulk::add_prop_>;

struct replay_case {
  const char* what;
  std::uint64_t commits;                 // the SELECT reply's count
  std::optional<std::string> model;      // nullopt: "NO Not found."
  std::string records;                   // the GET.COMMITS body
  // Compared with the end of stderr only, since other output such as the password prompt comes
  // before it.
  std::string err_tail;                  // "" for success
  std::vector<std::string> wanted;       // request lines after LOGIN and SELECT
};

TEST(ExportReplay, SnapshotsAndRefusals) {
  tulk_test::TestCA ca;
  ca.trust();
  // Starts at node id 1 and adds two nodes, which is why the records after it carry 3 as their
  // nid0.
  const std::string first = record(0, 1, edge{{}, {}, {P(1), P(2)}});
  // The number after GET.COMMITS is the count from the SELECT reply, not the number still lacking:
  // with a snapshot of one commit and a count of 2 the program asks for 2 and is sent record 1
  // alone. A snapshot that covers the whole count leads to no such request.
  const std::vector<replay_case> cases = {
      {"no snapshot yet: replay from 0", 1, std::nullopt, first, "", {"GET.MODEL", "GET.COMMITS 1"}},
      {"snapshot of no commits", 1, snapshot(tulk::model_state{}), first, "", {"GET.MODEL", "GET.COMMITS 1"}},
      {"snapshot covers everything", 1, snapshot(chain_state(1)), "", "", {"GET.MODEL"}},
      {"snapshot then one commit", 2, snapshot(chain_state(1)), record(1, 3, prop{{2, 0}, {}, "root=c"}), "",
       {"GET.MODEL", "GET.COMMITS 2"}},
      {"snapshot that forms no model", 1, snapshot([] {
         // The chain has nodes 1 and 2 only, so a property on node 7 has nothing to belong to.
         tulk::model_state st = chain_state(1);
         st.props = {{7, "root=x"}};
         return st;
       }()),
       "", "fatal: failed to load model state\n", {"GET.MODEL"}},
      {"malformed attachment", 1, snapshot([] {
         tulk::model_state st = chain_state(1);
         st.props = {{1, "root=attach@2x"}};
         return st;
       }()),
       "", "fatal: wrong attachment format\n", {"GET.MODEL"}},
      {"undecodable snapshot", 1, std::string("\x01\x02", 2), "", "fatal: model state file load err\n", {"GET.MODEL"}},
      {"refused delta", 2, std::nullopt, first + record(1, 3, prop{{99, 0}, {}, "root=c"}),
       "fatal: failed to load commits\n", {"GET.MODEL", "GET.COMMITS 2"}},
      {"out of order", 1, std::nullopt, record(5, 1, edge{{}, {}, {P(1), P(2)}}), "fatal: failed to load commits\n",
       {"GET.MODEL", "GET.COMMITS 1"}},
      {"reply short of a record", 2, std::nullopt, first, "fatal: commit file no commit info\n",
       {"GET.MODEL", "GET.COMMITS 2"}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // Keeps io.run() from returning while no handler is pending.
    auto work = boost::asio::make_work_guard(io);
    tulk_test::scripted_server srv(io, ca.server(), [&](const received_request& r) {
      if (r.tag == "LOGIN") return scripted_reply::header("OK 2:Ann");
      if (r.tag == "SELECT") return scripted_reply::header("OK 2:1:" + std::to_string(c.commits) + "::x");
      if (r.tag == "GET.MODEL")
        return c.model ? scripted_reply::with_stream("OK", *c.model) : scripted_reply::header("NO Not found.");
      if (r.tag == "GET.COMMITS") return scripted_reply::with_stream("OK", c.records);
      return scripted_reply::header("ERR unexpected");
    });
    std::thread loop([&] { io.run(); });
    tulk_test::TempDir dir("export-replay");
    const auto out = dir / "out.swc";
    const auto r =
        run_export({"ann@127.0.0.1:" + std::to_string(srv.endpoint().port()) + "/x", out.string()}, "pw\n");
    work.reset();
    io.stop();
    // The handler runs on this thread, so the join must come before srv.requests() is read.
    loop.join();
    std::vector<std::string> lines;
    // Skips LOGIN and SELECT. If the program stopped before them, lines stays empty and the
    // comparison fails.
    for (std::size_t i = 2; i < srv.requests().size(); ++i) lines.push_back(srv.requests()[i].line);
    EXPECT_EQ(lines, c.wanted) << c.what;
    if (c.err_tail.empty()) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      // Node 2 at x = 2 is in each successful model, whether it came from the snapshot or from the
      // first record.
      EXPECT_NE(tulk_test::read_file(out).find("\n2 2 2.0000 0.0000 0.0000 1 "), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_TRUE(r.err.ends_with(c.err_tail)) << c.what << ": " << r.err;
      EXPECT_FALSE(fs::exists(out)) << c.what;
    }
    // Counts the directory's entries, so a temporary file left behind fails the row even when the
    // output itself is right.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), c.err_tail.empty() ? 1 : 0)
        << c.what;
  }
}

}  // namespace
