// The server's internals in this process, serving one protocol session on
// a loopback TLS pair: rights that change while a session is open, the one
// replay per repository, and the session table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model-testing.hh"
#include "server-fixture.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/tls-loopback.hh"
#include "testutil/wire-client.hh"
#include "vovoro/accounts.hh"
#include "vovoro/projects.hh"
#include "vovoro/server-priv.hh"

namespace {

using model_testing::at;
using model_testing::edge;
using server_testing::encoded;
using tulk_test::read_wire_reply;
using tulk_test::wire_request;
using Priv = tulk::vovoro_server::PRIV;

// Server and client share p.io_ctx, which the tests run themselves, so they can read and change p
// directly between requests.
class ServerRights : public ::testing::Test {
 protected:
  // The tables must be on disk before configure reads the folder, and brain must be loaded before
  // a test selects it. The session table holds weak pointers, so the local s does not keep the
  // session alive after SetUp returns.
  void SetUp() override {
    files.write_tables({{"root", 0, "rootpw"}, {"ann", 2, "annpw"}}, {{"brain", 1}});
    p.configure(files.conf.string());
    ASSERT_TRUE(tulk_test::run_until(p.io_ctx, [&] { return p.models.count("brain") == 1; }));
    pair = lb.connect(p.io_ctx);
    ASSERT_TRUE(pair.client);
    auto s = std::make_shared<Priv::Session>();
    p.add_session(s);
    p.recv_request(*s, tulk::server_end(pair.server));
  }

  std::string ask(const std::string& request) {
    tulk_test::raw_write(p.io_ctx, *pair.client, request);
    return read_wire_reply(p.io_ctx, *pair.client).line;
  }

  // Each chain spans x to x + 1, so calls ten apart do not overlap. That matters because 0:0
  // declares no known history, and touching an earlier commit would get a retry instead of OK.
  std::string commit_at(double x) {
    return ask(wire_request("COMMIT 1025:0:0", {encoded(edge{{}, {}, {at(x, 1, 1), at(x + 1, 1, 1)}})}));
  }

  // Declaration order counts: lb needs files.ca, and on destruction pair and lb go before p, whose
  // io_ctx the streams use.
  server_testing::server_fixture files;  // the folder, certificate and tables
  Priv p;
  tulk_test::tls_loopback lb{files.ca};
  tulk_test::tls_pair pair;
};

TEST_F(ServerRights, CommitsFollowTheStageAndTierOfTheMoment) {
  ASSERT_EQ(ask(wire_request("LOGIN ann:annpw")), "OK 2:ann");
  ASSERT_EQ(ask(wire_request("SELECT brain")), "OK 2:1:0::brain");
  EXPECT_EQ(commit_at(10), "OK 1:0:0");

  // The stage changes in the environment while the session stays logged in with brain selected, so
  // a right remembered from SELECT would show up here as an OK.
  tulk::project_writer(*p.env, "brain").stage(tulk::stage::frozen);
  EXPECT_EQ(commit_at(20), "NO 0");
  tulk::project_writer(*p.env, "brain").stage(tulk::stage::open);
  // The reply gives the first new node, then the commit number. The first chain took nodes 1 and 2
  // as commit 0, so this one starts at node 3 as commit 1; the refused commit used up neither.
  EXPECT_EQ(commit_at(30), "OK 3:1:0");

  tulk::account_writer(*p.env, "ann").tier(tulk::tier::locked);
  EXPECT_EQ(commit_at(40), "NO 0");
  tulk::account_writer(*p.env, "ann").tier(tulk::tier::restricted);
  EXPECT_EQ(commit_at(50), "NO 0");
  tulk::account_writer(*p.env, "ann").tier(tulk::tier::annotator);
  EXPECT_EQ(commit_at(60), "OK 5:2:0");
}

TEST_F(ServerRights, OneReplayPerRepositoryAtATime) {
  tulk_test::write_file(files.conf / "projects",
                        "# List of projects:: name:stage:secret:description\n\nbrain:1:" + std::string(32, '0') +
                            ":b\nother:1:" + std::string(32, '0') + ":o\n");
  tulk_test::stderr_capture err;
  p.load_project("other");
  p.load_project("other");  // still loading: no second replay
  p.load_project("brain");  // loaded already
  // Checked before io_ctx runs again, while the replay of other is still pending.
  EXPECT_EQ(p.loading.size(), 1u);
  ASSERT_TRUE(tulk_test::run_until(p.io_ctx, [&] { return p.models.count("other") == 1; }));
  EXPECT_TRUE(p.loading.empty());
  p.load_project("../brain");
  // A bad name is refused within the call, so nothing has to run first.
  EXPECT_TRUE(p.loading.empty());
  const std::string text = err.take();
  EXPECT_EQ(text.find("failed to add repo"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to load repo `../brain': Illegal project name"), std::string::npos) << text;
}

TEST_F(ServerRights, SessionTableDropsEndedSessionsEvery128Ends) {
  // Keeps 100 of the 300 sessions (0, 3, ... 297); the others expire as soon as their loop pass
  // ends.
  std::vector<std::shared_ptr<Priv::Session>> alive;
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_shared<Priv::Session>();
    s->user = std::to_string(i);
    p.add_session(s);
    if (i % 3 == 0) alive.push_back(s);
  }
  const std::size_t before = p.sessions.size();
  // del_session is not told which session ended. The first 127 calls leave the expired entries in
  // place, and the 128th drops them.
  for (int i = 0; i < 127; ++i) p.del_session();
  EXPECT_EQ(p.sessions.size(), before);
  p.del_session();
  // The one from SetUp and every third one, in their order.
  ASSERT_EQ(p.sessions.size(), alive.size() + 1);
  // Index 0 is the session from SetUp, hence the offset of one.
  for (std::size_t i = 0; i < alive.size(); ++i) EXPECT_EQ(p.sessions[i + 1].lock(), alive[i]);
}

}  // namespace
