// tulk-export end to end: the real program against the real tulk-vovoro
// on loopback TLS with a throwaway CA (SSL_CERT_FILE), real archives, and
// mdb_dump to compare them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "export-run.hh"

namespace {

using namespace export_testing;
namespace fs = std::filesystem;

// Runs the export program against a live server and judges it by exit status, stderr, the files
// left behind and the dumped archive. The fixture prepares accounts and repositories but leaves
// starting the server to each test, because some have to replace its certificate first. start_with
// fills a repository through a client and keeps the number of commits that went in, which the
// expected messages are built from. Passwords reach the program through a file used as standard
// input or through a configuration file, so the expected stderr includes each prompt.
constexpr const char* kRootPw = "r00t-Secret";
constexpr const char* kAnnPw = "ann-Secret-42";

// GoogleTest makes a new object for each test, so no server, directory or commit count carries
// over.
class ExportServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before any start, so that the server finds the tables. The lock account lets a test
    // have a correct password refused.
    srv.write_tables({{"root", 0, kRootPw}, {"ann", 2, kAnnPw}, {"lock", 10, "lockpw"}}, {{"brain", 1}, {"empty", 1}});
  }

  // Starts the server with `brain` holding n commits (of every kind) and
  // `empty` loaded without any.
  void start_with(std::size_t n) {
    srv.start();
    auto c = open_repo(srv.port, "root", kRootPw, "brain");
    // May exceed n, since populate goes on until each delta kind has been sent. Tests must
    // therefore use commits rather than the number they passed in.
    commits = populate(*c, n);
    // The connection is dropped at once; the select alone gets the repository loaded, so a later
    // export meets an empty repository and not one still loading.
    open_repo(srv.port, "root", kRootPw, "empty");
  }

  // The host can be given as a name, which decides whether the certificate is checked against a
  // DNS name or an address.
  std::string locator(const std::string& user, const std::string& repo = "brain",
                      const std::string& host = "127.0.0.1") const {
    return user + "@" + host + ":" + std::to_string(srv.port) + "/" + repo;
  }

  // A configuration file with these lines under [client], mode 0600.
  std::string config(const std::string& lines) {
    // The file lies in the output directory, so a test that uses it cannot also expect
    // files_in_out_dir to be empty. A second call overwrites the first file.
    const auto p = out_dir / "export.cfg";
    tulk_test::write_file(p, "[client]\n" + lines);
    // Readable by the owner only; otherwise the warning about a readable password would spoil the
    // exact comparisons of stderr.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }

  // The order of a directory listing is unspecified, so the result suits comparisons with no name
  // or a single one.
  std::vector<std::string> files_in_out_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_dir.path())) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path repo_file() const { return srv.conf / "REPO" / "brain.repo"; }

  server_fixture srv;
  tulk_test::TempDir out_dir{"tulk-export-out"};
  fs::path out = out_dir / "brain.repo";
  std::uint64_t commits = 0;
};

TEST_F(ExportServer, RawEqualsTheServersRepositoryCommitForCommit) {
  start_with(24);
  ASSERT_GE(commits, 11u);  // so that B10 exists
  const auto r = run_export({"--raw", locator("root"), out.string()}, std::string(kRootPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Only the archive is left: no temporary, no lock file.
  EXPECT_EQ(files_in_out_dir(), std::vector<std::string>{"brain.repo"});
  const std::string got = dump_of(out), want = dump_of(repo_file());
  EXPECT_EQ(got, want);
  // Two empty dumps would be equal too; this shows that there are records.
  EXPECT_NE(got.find(first_chunk_key("A0")), std::string::npos);
  // The letter grows with the number of digits, so keys in byte order are also in numeric order:
  // A9 comes before B10, whereas a bare 10 would sort before 9.
  EXPECT_LT(got.find(first_chunk_key("A9")), got.find(first_chunk_key("B10")));
}

TEST_F(ExportServer, CountThreeGivesTheFirstThreeCommits) {
  start_with(12);
  // Split and compress change nothing in a raw export.
  const auto r = run_export({"-n", "3", "-s", "-z", "--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string got = dump_of(out), all = dump_of(repo_file());
  for (const char* name : {"A0", "A1", "A2"}) EXPECT_NE(got.find(first_chunk_key(name)), std::string::npos) << name;
  // The server holds more than three commits, so A3 would be here if the count were ignored.
  EXPECT_EQ(got.find(first_chunk_key("A3")), std::string::npos);
  // Both dumps start at the same header line. Without its closing DATA=END line, the short one
  // must be the exact beginning of the full one, so the three commits have the same keys, bytes
  // and order.
  EXPECT_EQ(all.compare(0, got.size() - std::string("DATA=END\n").size(), got, 0,
                        got.size() - std::string("DATA=END\n").size()),
            0);
}

TEST_F(ExportServer, SecondRunOntoTheSameFileFailsAndLeavesItAlone) {
  start_with(8);
  const std::string input = std::string(kRootPw) + "\n";
  ASSERT_EQ(run_export({"--raw", locator("root"), out.string()}, input).status, 0);
  const std::string before = tulk_test::read_file(out);
  const auto r = run_export({"--raw", locator("root"), out.string()}, input);
  EXPECT_EQ(r.status, 1);
  // The whole of stderr is compared and holds no prompt, so the existing file is noticed before a
  // password is asked for.
  EXPECT_EQ(r.err, "fatal: `" + out.string() + "' exists\n");
  EXPECT_EQ(tulk_test::read_file(out), before);
  EXPECT_EQ(files_in_out_dir(), std::vector<std::string>{"brain.repo"});
}

TEST_F(ExportServer, ArchiveLoadsInASecondServerAsTheRepository) {
  start_with(16);
  ASSERT_EQ(run_export({"--raw", locator("root"), out.string()}, std::string(kRootPw) + "\n").status, 0);
  server_fixture second;
  srv.ca.trust();  // both servers show the first one's certificate
  // Certificate and key belong together, so both are replaced, and this happens before the second
  // server starts.
  for (const char* f : {"certificate", "private.key"})
    fs::copy_file(srv.conf / f, second.conf / f, fs::copy_options::overwrite_existing);
  second.write_tables({{"root", 0, kRootPw}}, {{"brain", 1}});
  // The archive goes in unchanged under the name the server expects, with no import step between.
  fs::copy_file(out, second.conf / "REPO" / "brain.repo");
  second.start();
  std::uint64_t n_first = 0, n_second = 0;
  auto a = open_repo(srv.port, "root", kRootPw, "brain", &n_first);
  auto b = open_repo(second.port, "root", kRootPw, "brain", &n_second);
  EXPECT_EQ(n_second, n_first);
  // An empty history says that this client has no commits yet, so each server has to send all
  // n_first of them.
  const auto history = tulk_test::file_of(server_testing::encoded(tulk::commit_history()));
  const auto from_a = server_testing::records_of(a->get(a->api.get_commits(a->end, tulk::mem_file(history), n_first)).file);
  const auto from_b = server_testing::records_of(b->get(b->api.get_commits(b->end, tulk::mem_file(history), n_first)).file);
  // These two must stop the test on failure, because the loop indexes both lists up to n_first.
  ASSERT_EQ(from_a.size(), n_first);
  ASSERT_EQ(from_b.size(), from_a.size());
  for (std::size_t i = 0; i < from_a.size(); ++i) {
    EXPECT_EQ(from_b[i].info.id, from_a[i].info.id);
    EXPECT_EQ(from_b[i].info.type, from_a[i].info.type);
    EXPECT_EQ(from_b[i].info.nid0, from_a[i].info.nid0);
    EXPECT_EQ(from_b[i].delta, from_a[i].delta) << "commit " << i;
  }
}

// ----- counts and repositories

struct count_case {
  const char* name;
  // Placed before --raw and the locator on the command line.
  std::vector<std::string> extra;
  const char* repo;
  std::string message;  // after "fatal: "
};

TEST_F(ExportServer, CountsAndRepositoriesThatFail) {
  start_with(5);
  const std::string n = std::to_string(commits);
  // The table is built after start_with, since the messages contain the real commit count. An
  // empty repository has two messages: without -n it is called empty, with -n 1 the count is
  // reported as 0 available. 4294967295 is the largest 32-bit value and must appear unchanged.
  const std::vector<count_case> cases = {
      {"empty repository", {}, "empty", "repository is empty"},
      {"unknown repository", {}, "nosuch", "project not found"},
      {"one beyond", {"-n", std::to_string(commits + 1)}, "brain",
       n + " commits available, but " + std::to_string(commits + 1) + " requested"},
      {"largest count taken whole", {"-n", "4294967295"}, "brain", n + " commits available, but 4294967295 requested"},
      {"count on an empty repository", {"-n", "1"}, "empty", "0 commits available, but 1 requested"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--raw", locator("root", c.repo), out.string()});
    const auto r = run_export(args, std::string(kRootPw) + "\n");
    EXPECT_EQ(r.status, 1) << c.name;
    // The prompt comes first in the expected text, so these failures are found only after the
    // password was read.
    EXPECT_EQ(r.err, "root@127.0.0.1:" + std::to_string(srv.port) + "'s password: \nfatal: " + c.message + "\n")
        << c.name;
    EXPECT_TRUE(files_in_out_dir().empty()) << c.name;
  }
}

// ----- login

TEST_F(ExportServer, PasswordFromStandardInputOrFromTheConfigFile) {
  start_with(3);
  const std::string prompt = "ann@127.0.0.1:" + std::to_string(srv.port) + "'s password: \n";
  // The line ends in CR and LF; the CR must not become part of the password.
  auto r = run_export({"--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, prompt);
  // An existing output file is refused, so each run needs the name free again.
  fs::remove(out);

  // The configured password needs no prompt; the locator's user and
  // server beat the file's.
  const std::string cfg = config("server=127.0.0.1:1\nuser=root\npassword=" + std::string(kAnnPw) + "\n");
  r = run_export({"-c", cfg, "--raw", locator("ann"), out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  fs::remove(out);

  // A bare repository id takes server and user from the file.
  const std::string full = config("server=127.0.0.1:" + std::to_string(srv.port) + "\nuser=ann\npassword=" + kAnnPw + "\n");
  r = run_export({"-c", full, "--raw", "brain", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(ExportServer, WrongConfiguredPasswordThenThePromptThenSuccess) {
  start_with(3);
  const std::string prompt = "ann@127.0.0.1:" + std::to_string(srv.port) + "'s password: \n";
  const std::string cfg = config("password=wrong\n");
  // The configured password is tried first and without a prompt, which is why the login error
  // stands before the only prompt in the expected text.
  const auto r = run_export({"-c", cfg, "--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "login error: Authentication failure.\n" + prompt);
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(ExportServer, RefusedThenRightWorks) {
  start_with(3);
  const std::string prompt = "ann@127.0.0.1:" + std::to_string(srv.port) + "'s password: \n";
  // The first line is refused with an error, the empty second line only brings the prompt back
  // without a login attempt, and the third is right: three prompts, one error.
  const auto r = run_export({"--raw", locator("ann"), out.string()}, "nope\n\n" + std::string(kAnnPw) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, prompt + "login error: Authentication failure.\n" + prompt + prompt);
}

struct login_case {
  const char* name;
  std::string user;
  std::string input;
  std::string err_tail;  // what stderr ends with
  // How often the prompt must appear, counting the one that meets the end of input.
  int prompts;
};

TEST_F(ExportServer, LoginFailuresAreFatalAndFast) {
  start_with(3);
  const auto prompt_of = [&](const std::string& user) {
    return user + "@127.0.0.1:" + std::to_string(srv.port) + "'s password: ";
  };
  // Three refusals end the run, so the fourth line d is never tried. An empty line costs no
  // attempt, and a line with only a CR counts as empty: three of them give four prompts. A locked
  // user is fatal at once, because another password could not help.
  const std::vector<login_case> cases = {
      {"three refusals", "ann", "a\nb\nc\nd\n",
       "login error: Authentication failure.\n" + prompt_of("ann") + "\nfatal: login error: Authentication failure.\n", 3},
      {"end of input", "ann", "", "fatal: unable to read password: end of input\n", 1},
      {"empty lines, then end of input", "ann", "\n\n\r\n", "fatal: unable to read password: end of input\n", 4},
      {"refusal, then end of input", "ann", "a\n", "fatal: unable to read password: end of input\n", 2},
      {"locked user", "lock", "lockpw\n", "fatal: login error: user locked\n", 1},
  };
  for (const auto& c : cases) {
    // A run that waited for input that cannot come would be killed by
    // run_child's time limit (status 137).
    const auto r = run_export({"--raw", locator(c.user), out.string()}, c.input);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.err_tail)) << c.name << ": " << r.err;
    const std::string prompt = prompt_of(c.user);
    std::size_t prompts = 0;
    for (auto p = r.err.find(prompt); p != std::string::npos; p = r.err.find(prompt, p + 1)) ++prompts;
    EXPECT_EQ(prompts, static_cast<std::size_t>(c.prompts)) << c.name << ": " << r.err;
    EXPECT_TRUE(files_in_out_dir().empty()) << c.name;
  }
}

TEST_F(ExportServer, DebugLinesNeverShowThePassword) {
  start_with(3);
  // The wrong password contains the right one, so a single search finds a leak of either.
  const auto cfg = config("password=wrong-" + std::string(kAnnPw) + "\n");
  const auto r = run_export({"-c", cfg, "--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\n",
                            {{"TULK_DEBUG", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Proves that debug lines were written at all; without them the searches below would pass for
  // nothing.
  EXPECT_NE(r.err.find("stopped normally, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kAnnPw), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kAnnPw), std::string::npos);
  EXPECT_EQ(r.err.find("LOGIN"), std::string::npos) << r.err;
}

// ----- connection and TLS

TEST_F(ExportServer, NothingListening) {
  // No server is started here, so the connection to this port is refused.
  const std::uint16_t port = server_fixture::free_port();
  const auto r = run_export({"--raw", "ann@127.0.0.1:" + std::to_string(port) + "/brain", out.string()}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("fatal: unable to connect to [127.0.0.1:" + std::to_string(port) +
                              "]: Connection refused\n"))
      << r.err;
  EXPECT_TRUE(files_in_out_dir().empty());

  // A name: one line per refused address, then the name in the failure.
  const auto by_name = run_export({"--raw", "ann@localhost:" + std::to_string(port) + "/brain", out.string()}, "pw\n");
  EXPECT_EQ(by_name.status, 1);
  // A name can stand for several addresses, so a refused one gets a plain line without fatal, and
  // only the last line, which carries the name, is fatal.
  EXPECT_NE(by_name.err.find("\nunable to connect to [127.0.0.1:" + std::to_string(port) + "]: Connection refused\n"),
            std::string::npos)
      << by_name.err;
  EXPECT_TRUE(by_name.err.ends_with("fatal: unable to connect to `localhost:" + std::to_string(port) + "'\n"))
      << by_name.err;
}

TEST_F(ExportServer, UnknownCertificateAuthorityIsFatal) {
  start_with(3);
  tulk_test::TestCA other;
  // The override reaches the child process only: the server keeps its certificate, while the
  // program trusts an unrelated authority.
  const auto r = run_export({"--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\n",
                            {{"SSL_CERT_FILE", other.ca_file()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fatal: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_TRUE(files_in_out_dir().empty());
}

class ExportCertificate : public ExportServer {
 protected:
  // The server presents a certificate of the test CA for these names only.
  void use_certificate(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    const auto c = srv.ca.issue("named", dns, ips);
    tulk_test::write_file(srv.conf / "certificate", tulk_test::read_file(c.chain));
    tulk_test::write_file(srv.conf / "private.key", tulk_test::read_file(c.key));
  }
};

TEST_F(ExportCertificate, CertificateForAnotherNameIsFatal) {
  use_certificate({"other.example"}, {"192.0.2.7"});
  srv.start();
  const auto r = run_export({"--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fatal: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_TRUE(files_in_out_dir().empty());
}

TEST_F(ExportCertificate, LocalhostIsCheckedAgainstTheDnsName) {
  use_certificate({"localhost"}, {});
  // Fills the repository file directly, before the server starts, so that no client has to connect
  // under this certificate.
  tulk_test::write_generated_repo(repo_file(), 5, 4);
  srv.start();
  {
    // Only the name is in the certificate, so the address alone fails.
    const auto r = run_export({"--raw", locator("ann"), out.string()}, std::string(kAnnPw) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  }
  // Through the name (a refused ::1, where the server does not listen, is
  // one line and then the next address). The first root select starts the
  // loading of the repository.
  tulk_test::ChildResult r;
  // While the repository is loading, the answer contains "no repository" and the run is repeated,
  // with at most 100 pauses of 50 ms, or 5 seconds. Any other outcome ends the loop, and the last
  // result is judged below, so a repository that never loads still fails the test.
  for (int attempt = 0; attempt < 100; ++attempt) {
    r = run_export({"--raw", locator("root", "brain", "localhost"), out.string()}, std::string(kRootPw) + "\n");
    if (r.err.find("no repository") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dump_of(out), dump_of(repo_file()));
}

}  // namespace
