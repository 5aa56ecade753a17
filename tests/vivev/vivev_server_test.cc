// tulk-vivev end to end: the real program against the real tulk-vovoro on
// loopback TLS with a throwaway CA (SSL_CERT_FILE): the benchmark's
// commit, TLS refusals before any login, the tier rules and the password
// questions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "export/export-run.hh"
#include "vivev-run.hh"

namespace {

using export_testing::open_repo;
using server_testing::server_fixture;
using vivev_testing::run_vivev;
namespace fs = std::filesystem;

constexpr const char* kRootPw = "r00t-Secret";
constexpr const char* kAnnPw = "ann-Secret-42";

class VivevServer : public ::testing::Test {
 protected:
  // Writes the accounts, the repository table and the catalog but leaves the server down; a test
  // calls start() itself. The tiers span the cases: ann at 2 can commit marks, ro at 4 logs in but
  // may not commit, lock at 10 is refused as locked.
  void SetUp() override {
    srv.write_tables({{"root", 0, kRootPw}, {"ann", 2, kAnnPw}, {"ro", 4, "ro-pw"}, {"lock", 10, "lockpw"}},
                     {{"brain", 1}});
    tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", vivev_testing::kCatalog);
  }

  // Starts the server; brain holds one unproofread edge of 5 nodes.
  void start() {
    srv.start();
    auto c = open_repo(srv.port, "root", kRootPw, "brain");
    tulk::delta<tulk::add_edge_> e;
    for (int i = 0; i < 5; ++i) e.nodes.push_back(tulk::node_attr({i * 1024, 0, 0}, 0));
    // A zero nid0 would mean the commit gave no node ids, and every later count builds on this
    // first commit.
    ASSERT_NE(c->commit(e).nid0, 0u);
  }

  std::string locator(const std::string& user) const {
    return user + "@127.0.0.1:" + std::to_string(srv.port) + "/brain";
  }

  // Reads the history back as root, independently of the program under test. The result includes
  // the commit made by start(), so a size of 1 means that the run added nothing.
  std::vector<server_testing::record> commits() {
    std::uint64_t n = 0;
    auto c = open_repo(srv.port, "root", kRootPw, "brain", &n);
    return server_testing::records_of(
        c->get(c->api.get_commits(c->end, tulk_test::file_of(server_testing::encoded(tulk::commit_history())), n)).file);
  }

  // Splits at newlines and keeps empty lines, but drops text after the last newline: "a\n\nb"
  // gives "a" and "".
  std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

  server_fixture srv;
};

TEST_F(VivevServer, BenchmarkMarksTheOneEdgeOnceThenHasNothingLeft) {
  start();
  // With debug lines, which must not show the password either.
  auto r = run_vivev({"--benchmark", locator("ann")}, std::string(kAnnPw) + "\n", {{"TULK_DEBUG", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("model apply"), std::string::npos);
  int dt_lines = 0;
  // rfind with position 0 can match only at the start of the line, so this counts lines that begin
  // with "dt: ", not those that merely contain it.
  for (const auto& l : lines_of(r.err)) dt_lines += l.rfind("dt: ", 0) == 0;
  EXPECT_EQ(dt_lines, 1) << r.err;
  EXPECT_EQ(r.err.find(kAnnPw), std::string::npos);
  auto all = commits();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].info.type, tulk::delta_type::proofread_);
  EXPECT_EQ(all[1].info.who, "ann");
  tulk::delta<tulk::proofread_> marks;
  std::stringbuf sb(all[1].delta);
  ASSERT_TRUE(tulk::delta_traits<tulk::proofread_>::load(marks, sb));
  // The order of the marks inside the commit is not part of the contract, so they are sorted
  // before the comparison.
  std::sort(marks.nodes.begin(), marks.nodes.end());
  // The five nodes of the edge have consecutive ids from nid0, so the expected marks are first to
  // first + 4.
  const std::uint32_t first = all[0].info.nid0;
  EXPECT_EQ(marks.nodes, (std::vector<tulk::node_id>{first, first + 1, first + 2, first + 3, first + 4}));

  // The marks of the first run are in the repository now, so this run finds no edge, prints no
  // "dt: " line and still ends with status 0.
  r = run_vivev({"--benchmark", locator("ann")}, std::string(kAnnPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("dt: "), std::string::npos);
  EXPECT_EQ(commits().size(), 2u);
}

TEST_F(VivevServer, TierRulesEndTheRunAtOnce) {
  start();
  struct tier_case {
    const char* user;
    const char* pw;
    const char* err;
  };
  for (const auto& c : std::vector<tier_case>{
           {"lock", "lockpw", "fatal: login error: user locked\n"},
           {"ro", "ro-pw", "fatal: login error: account may not commit\n"},
       }) {
    // Both passwords are correct, so the refusal comes from the tier alone.
    const auto r = run_vivev({"--benchmark", locator(c.user)}, std::string(c.pw) + "\n");
    EXPECT_EQ(r.status, 255) << c.user;
    const std::string prompt = std::string(c.user) + "@127.0.0.1:" + std::to_string(srv.port) + "'s password: \n";
    // The whole error output is compared: one prompt and one fatal line, hence no second question
    // after a tier refusal.
    EXPECT_EQ(r.err, prompt + c.err) << c.user;
  }
  EXPECT_EQ(commits().size(), 1u);
}

TEST_F(VivevServer, UntrustedChainOrOtherNameIsFatalBeforeAnyLogin) {
  // The name case: the server shows a certificate for another name.
  const auto other = srv.ca.issue("other", {"other.example"}, {});
  const tulk_test::TestCA stranger;
  srv.ca.trust();
  {
    server_fixture named;
    named.write_tables({{"ann", 2, kAnnPw}}, {{"brain", 1}});
    // Certificate and key are replaced as a pair, since a key must match its certificate, and
    // before named.start(). The fixture's CA signs both, so the name is what differs from
    // 127.0.0.1.
    fs::copy_file(other.chain, named.conf / "certificate", fs::copy_options::overwrite_existing);
    fs::copy_file(other.key, named.conf / "private.key", fs::copy_options::overwrite_existing);
    srv.ca.trust();
    named.start();
    const auto r = run_vivev({"--benchmark", "ann@127.0.0.1:" + std::to_string(named.port) + "/brain"},
                             std::string(kAnnPw) + "\n", {{"SSL_CERT_FILE", srv.ca.ca_file()}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("fatal: ", r.err.find("fatal: ")), r.err.find("fatal: ")) << r.err;
    EXPECT_EQ(r.err.find("login"), std::string::npos) << r.err;
    // The server's own log is checked as well, so a login sent but not reported by the client
    // would show up.
    EXPECT_EQ(named.proc->err().find("LOGIN"), std::string::npos);
  }
  start();
  // The chain case: the server keeps its usual certificate, but the client is given the CA file of
  // a stranger that did not sign it.
  const auto r = run_vivev({"--benchmark", locator("ann")}, std::string(kAnnPw) + "\n",
                           {{"SSL_CERT_FILE", stranger.ca_file()}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("fatal: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("login"), std::string::npos) << r.err;
  EXPECT_EQ(commits().size(), 1u);
}

class VivevPassword : public VivevServer {
 protected:
  // Each call writes the same file, so a later password replaces an earlier one. The result goes
  // to the program with -c.
  std::string config(const std::string& password) {
    const auto p = dir / "vivev.cfg";
    tulk_test::write_file(p, "[client]\npassword=" + password + "\n");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
  std::string prompt() const { return "ann@127.0.0.1:" + std::to_string(srv.port) + "'s password: \n"; }
  tulk_test::TempDir dir{"tulk-vivev-cfg"};
};

TEST_F(VivevPassword, WrongConfiguredPasswordAsksAgainOnTheSameConnection) {
  start();
  // The configured password is tried first without a question. Its refusal leads to a prompt, the
  // empty line to a second prompt, and the third input is accepted.
  const auto r = run_vivev({"-c", config("wrong-1"), "--benchmark", locator("ann")}, "\n" + std::string(kAnnPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("login failure: ", 0), 0u) << r.err;
  // The empty line asked once more.
  EXPECT_EQ(r.err.substr(lines[0].size() + 1, 2 * prompt().size()), prompt() + prompt());
  for (const char* secret : {"wrong-1", kAnnPw}) EXPECT_EQ(r.err.find(secret), std::string::npos);
  // The late login is a full one: the benchmark went on and committed its marks after the setup
  // commit.
  EXPECT_EQ(commits().size(), 2u);
}

TEST_F(VivevPassword, EndOfInputAndTheThirdRefusalAreFatal) {
  start();
  auto r = run_vivev({"-c", config("wrong-1"), "--benchmark", locator("ann")}, "");
  EXPECT_EQ(r.status, 255);
  const auto lines = lines_of(r.err);
  // One refusal of the configured password, one prompt and the fatal line make three.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines.back(), "fatal: unable to read password: end of input");

  // The configured password counts as the first refusal, wrong-2 as the second and wrong-3 as the
  // third, so the correct password left in the input is not reached.
  r = run_vivev({"-c", config("wrong-1"), "--benchmark", locator("ann")}, "wrong-2\nwrong-3\n" + std::string(kAnnPw) + "\n");
  EXPECT_EQ(r.status, 255);
  const auto l2 = lines_of(r.err);
  ASSERT_FALSE(l2.empty());
  EXPECT_EQ(l2.back().rfind("fatal: login failure: ", 0), 0u) << r.err;
  int failures = 0;
  for (const auto& l : l2) failures += l.rfind("login failure: ", 0) == 0;
  // The third refusal starts with "fatal: " and so misses this prefix; two plain lines remain from
  // three attempts.
  EXPECT_EQ(failures, 2) << r.err;
  for (const char* secret : {"wrong-1", "wrong-2", "wrong-3"}) EXPECT_EQ(r.err.find(secret), std::string::npos);
  EXPECT_EQ(commits().size(), 1u);
}

}  // namespace
