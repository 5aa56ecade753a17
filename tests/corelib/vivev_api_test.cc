#include "corelib/vivev-api.hh"

#include "corelib/tls-context.hh"

#include "testutil/debug-lines.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/future-outcome.hh"
#include "testutil/scripted-server.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tulk::client_end;
using tulk::likely;
using tulk::mem_file;
using tulk::vivev_api;
using tulk::connection::impl;
using tulk_test::received_request;
using tulk_test::run_until;
using tulk_test::stderr_capture;
using tulk_test::scripted_reply;
using tulk_test::scripted_server;

const bool debug_on = tulk_test::enable_debug_lines();

using tulk_test::file_of;
using tulk_test::text_of;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  return s;
}

// The text of a failed outcome: an exception's message, or "code " and the
// error code's message.
template <class T>
std::string error_text(const likely<T>& r) {
  if (r.has_value()) return "(a value)";
  if (!r.has_exception()) return "code " + r.error().message();
  try {
    std::rethrow_exception(r.exception());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The client trusts only the test CA, through SSL_CERT_FILE as a program's
// default trust store would.
struct trusted_ca {
  trusted_ca() { ca.trust(); }
  tulk_test::TestCA ca;
};

class VivevApiTest : public ::testing::Test {
 protected:
  asio::io_context io;
  trusted_ca trusted;
  tulk_test::TestCA& ca = trusted.ca;
  asio::ssl::context client_ctx = tulk::connection::client_tls_context();
  vivev_api api;

  // Waits for f while the event loop runs the client and the server.
  template <class T>
  likely<T> await(tulk::future<T>&& f) {
    auto got = std::make_shared<std::optional<likely<T>>>();
    std::move(f).async_wait(io.get_executor(), [got](likely<T>&& r) { got->emplace(std::move(r)); });
    if (!run_until(io, [&] { return got->has_value(); })) return std::error_code(ETIMEDOUT, std::generic_category());
    return std::move(**got);
  }

  error_code connect(client_end& c, const asio::ip::tcp::endpoint& ep) {
    auto done = std::make_shared<std::optional<error_code>>();
    c->do_connect_cli(ep, cbw::make<impl::ConnOp>([done](const error_code& ec) { *done = ec; }));
    run_until(io, [&] { return done->has_value(); });
    return done->value_or(asio::error::timed_out);
  }

  // A client connected to srv and handshaken, verifying host.
  client_end open(const scripted_server& srv, const std::string& host = "127.0.0.1") {
    client_end c(io.get_executor(), client_ctx, host);
    EXPECT_FALSE(connect(c, srv.endpoint()));
    auto hs = await(api.handshake(c));
    EXPECT_TRUE(hs.has_value()) << error_text(hs);
    return c;
  }
};

// ----- a whole session

TEST_F(VivevApiTest, SessionFromHandshakeToCommit) {
  const std::string model = pattern(5 * 1024 * 1024);
  scripted_server srv(io, ca.server(), [&](const received_request& r) {
    if (r.tag == "LOGIN") return scripted_reply::header("OK 2:Ann Example");
    if (r.tag == "SELECT") return scripted_reply::header("OK 2:1:150::A repository");
    if (r.tag == "GET.CATALOG") return scripted_reply::with_short_body("OK", "");
    if (r.tag == "GET.STATE") return scripted_reply::with_short_body("OK", "0123456789");
    if (r.tag == "GET.MODEL") return scripted_reply::with_stream("OK", model);
    if (r.tag == "GET.COMMITS") return scripted_reply::with_stream("OK", "commits for " + r.args);
    if (r.tag == "COMMIT") return scripted_reply::header("OK 500:321:322");
    return scripted_reply::header("ERR unexpected");
  });

  client_end c(io.get_executor(), client_ctx, "127.0.0.1");
  ASSERT_FALSE(connect(c, srv.endpoint()));
  stderr_capture capture;
  auto hs = await(api.handshake(c));
  const std::string err = capture.take();
  ASSERT_TRUE(hs.has_value()) << error_text(hs);
  EXPECT_EQ(hs.get().version, 0u);
  EXPECT_EQ(hs.get().banner, "");
  EXPECT_NE(err.find("alpn: 8\n"), std::string::npos) << err;

  auto login = await(api.login(c, "ann", "pa ss"));
  ASSERT_TRUE(login.has_value()) << error_text(login);
  EXPECT_EQ(login.get().tier, 2);
  EXPECT_EQ(login.get().gecos, "Ann Example");

  auto sel = await(api.select(c, "p1"));
  ASSERT_TRUE(sel.has_value()) << error_text(sel);
  EXPECT_EQ(sel.get().tier, 2);
  EXPECT_EQ(sel.get().stage, 1);
  EXPECT_EQ(sel.get().commit_count, 150u);
  EXPECT_EQ(sel.get().secret, "");
  EXPECT_EQ(sel.get().desc, "A repository");

  auto catalog = await(api.get_catalog(c));
  ASSERT_TRUE(catalog.has_value()) << error_text(catalog);
  EXPECT_EQ(catalog.get().file.length(), 0u);
  auto state = await(api.get_state(c));
  ASSERT_TRUE(state.has_value()) << error_text(state);
  EXPECT_EQ(text_of(state.get().file), "0123456789");
  auto snapshot = await(api.get_model(c));
  ASSERT_TRUE(snapshot.has_value()) << error_text(snapshot);
  EXPECT_EQ(snapshot.get().file.length(), model.size());
  EXPECT_TRUE(text_of(snapshot.get().file) == model) << "the 5 MB body differs";

  const std::string history = pattern(10000);
  auto commits = await(api.get_commits(c, file_of(history), 150));
  ASSERT_TRUE(commits.has_value()) << error_text(commits);
  EXPECT_EQ(text_of(commits.get().file), "commits for 150");

  const std::string delta = pattern(300);
  auto committed = await(api.commit(c, tulk::delta_type::add_prop_, file_of(delta), 120, 0));
  ASSERT_TRUE(committed.has_value()) << error_text(committed);
  EXPECT_EQ(committed.get().nid0, 500u);
  EXPECT_EQ(committed.get().id, 321u);
  EXPECT_EQ(committed.get().upto, 322u);

  const auto& reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 7u);
  const std::vector<std::string> lines = {"LOGIN ann:pa ss", "SELECT p1", "GET.CATALOG", "GET.STATE",
                                          "GET.MODEL", "GET.COMMITS 150", "COMMIT 1026:120:0"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(reqs[i].line, lines[i]);
    EXPECT_EQ(reqs[i].typ, i >= 5 ? 1u : 0u) << lines[i];
  }
  EXPECT_TRUE(reqs[5].body == history);
  EXPECT_EQ(reqs[5].body_type, 1);
  EXPECT_TRUE(reqs[6].body == delta);
}

// ----- every reply form

struct reply_case {
  const char* request;  // login, select, commit, catalog, state, model, commit1 (get_commit), fragment
  scripted_reply reply;
  std::string want;  // the record as text, or the error's text after "error: "
};

TEST_F(VivevApiTest, EveryReplyFormOfEveryRequest) {
  const std::string ten = "0123456789";
  const std::string big = pattern(5000);
  using R = scripted_reply;
  const reply_case cases[] = {
      {"login", R::header("OK 2"), "2|"},
      {"login", R::header("OK 2:"), "2|"},
      {"login", R::header("OK 2:Ann:B"), "2|Ann:B"},
      {"login", R::header("NO Bad password."), "99|Bad password."},
      {"login", R::header("NO"), "error: invalid reply: NO"},
      {"login", R::header("OK"), "error: invalid reply: OK"},
      {"login", R::header("ERR"), "error: invalid reply: ERR"},
      {"login", R::header("OK 2x"), "error: invalid reply: OK 2x"},
      {"login", R::header("ERR disk full"), "error: server failure: disk full"},
      {"login", R::header("HELLO 2"), "error: invalid reply: HELLO 2"},
      {"select", R::header("OK 2:1:150::A repository"), "2|1|150||A repository"},
      {"select", R::header("OK 2:1:150:s:"), "2|1|150|s|"},
      {"select", R::header("OK 3:2:7:s:a:b"), "3|2|7|s|a:b"},
      {"select", R::header("OK 2:1:150:s"), "error: invalid reply: OK 2:1:150:s"},
      {"select", R::header("OK 2:1:"), "error: invalid reply: OK 2:1:"},
      {"select", R::header("OK 2:1:150"), "error: invalid reply: OK 2:1:150"},
      {"select", R::header("NO no such repository"), "error: no such repository"},
      {"select", R::header("ERR x"), "error: server failure: x"},
      {"commit", R::header("OK 500:321:322"), "500|321|322"},
      {"commit", R::header("NO 322"), "0|0|322"},
      {"commit", R::header("RETRY 322"), "0|1|322"},
      {"commit", R::header("NO no repository:p1"), "error: no repository:p1"},
      {"commit", R::header("NO 322x"), "error: 322x"},
      {"commit", R::header("NO"), "error: invalid reply: NO"},
      {"commit", R::header("RETRY"), "error: invalid reply: RETRY"},
      {"commit", R::header("RETRY 3x"), "error: invalid reply: RETRY 3x"},
      {"commit", R::header("OK 500:321"), "error: invalid reply: OK 500:321"},
      {"commit", R::header("OK 500:321:322x"), "error: invalid reply: OK 500:321:322x"},
      {"commit", R::header("ERR boom"), "error: server failure: boom"},
      {"catalog", R::with_short_body("OK", ""), "0|"},
      {"catalog", R::with_short_body("OK", ten), "10|" + ten},
      {"catalog", R::with_stream("OK", ""), "0|"},
      {"catalog", R::with_stream("OK", big), "5000|" + big},
      {"catalog", R::with_short_body("OK x", ten), "error: invalid reply: OK x"},
      {"catalog", R::header("OK"), "error: invalid reply: OK"},
      {"catalog", R::header("NO Not found."), "error: Not found."},
      {"catalog", R::with_short_body("NO busy", ten), "error: busy"},
      {"catalog", R::header("ERR x"), "error: server failure: x"},
      {"state", R::header("NO Not found."), "0|"},
      {"state", R::header("NO Not found"), "error: Not found"},
      {"state", R::header("NO other"), "error: other"},
      {"model", R::header("NO Not found."), "0|"},
      {"model", R::with_stream("OK", ten), "10|" + ten},
      {"commit1", R::with_short_body("OK", ten), "10|" + ten},
      {"fragment", R::header("OK"), "0"},
      {"fragment", R::header("RETRY"), "1"},
      {"fragment", R::header("ERR bad"), "-1"},
      {"fragment", R::header("OK x"), "error: invalid reply: OK x"},
      {"fragment", R::header("ERR"), "error: invalid reply: ERR"},
  };
  const reply_case* current = nullptr;
  scripted_server srv(io, ca.server(), [&](const received_request& r) {
    // A closing GET.CATALOG after each case proves the connection still
    // carries exchanges (a stray body was drained).
    return r.args == "probe" || !current ? R::with_short_body("OK", "probe") : current->reply;
  });
  client_end c = open(srv);
  // Each result as a text: its fields joined by '|', or "error: " and the
  // error's text.
  for (const auto& c_ : cases) {
    current = &c_;
    SCOPED_TRACE(std::string(c_.request) + " <- " + c_.reply.line);
    const std::string what = c_.request;
    std::string got;
    auto body_text = [](const mem_file& f) { return std::to_string(f.length()) + "|" + text_of(f); };
    if (what == "login") {
      auto r = await(api.login(c, "ann", "pw"));
      got = r.has_value() ? std::to_string(r.get().tier) + "|" + r.get().gecos : "error: " + error_text(r);
    } else if (what == "select") {
      auto r = await(api.select(c, "p1"));
      got = r.has_value() ? std::to_string(r.get().tier) + "|" + std::to_string(r.get().stage) + "|" +
                                std::to_string(r.get().commit_count) + "|" + r.get().secret + "|" + r.get().desc
                          : "error: " + error_text(r);
    } else if (what == "commit") {
      auto r = await(api.commit(c, tulk::delta_type::proofread_, file_of("d"), 3, 0));
      got = r.has_value() ? std::to_string(r.get().nid0) + "|" + std::to_string(r.get().id) + "|" +
                                std::to_string(r.get().upto)
                          : "error: " + error_text(r);
    } else if (what == "catalog") {
      auto r = await(api.get_catalog(c));
      got = r.has_value() ? body_text(r.get().file) : "error: " + error_text(r);
    } else if (what == "state") {
      auto r = await(api.get_state(c));
      got = r.has_value() ? body_text(r.get().file) : "error: " + error_text(r);
    } else if (what == "model") {
      auto r = await(api.get_model(c));
      got = r.has_value() ? body_text(r.get().file) : "error: " + error_text(r);
    } else if (what == "commit1") {
      auto r = await(api.get_commit(c, 7));
      got = r.has_value() ? body_text(r.get().file) : "error: " + error_text(r);
    } else if (what == "fragment") {
      auto r = await(api.upload_fragment(c, file_of("frag"), 1, 2));
      got = r.has_value() ? std::to_string(r.get()) : "error: " + error_text(r);
    }
    EXPECT_EQ(got, c_.want);
    current = nullptr;
    auto probe = await(api.get_commit(c, 0));
    ASSERT_TRUE(probe.has_value()) << "the connection is stuck after this reply: " << error_text(probe);
  }
}

TEST(VivevApiReaders, HandshakeHeaders) {
  struct Case {
    std::string args;
    std::string want;  // version|banner, or the error's text
  } cases[] = {
      {"0:", "0|"},
      {"0", "0|"},
      {"0:hello", "0|hello"},
      {"0:a:b", "0|a:b"},
      {"5", "wrong protocol version: 5"},
      {"-1", "wrong protocol version: 4294967295"},
      {"", "invalid reply: x"},
      {"0x", "invalid reply: x 0x"},
      {"x", "invalid reply: x x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.args + "'");
    const std::string line = c.args.empty() ? "x" : "x " + c.args;
    tulk::connection::wire_PRIV::hdr_info_base h;
    ASSERT_TRUE(h.parse(line.data(), line.data() + line.size()));
    std::string got;
    try {
      const auto r = tulk::vivev_api_PRIV::read_handshake(h);
      got = std::to_string(r.version) + "|" + r.banner;
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// ----- what is sent

TEST_F(VivevApiTest, RequestLinesAndUploadedBodies) {
  scripted_server srv(io, ca.server(), [](const received_request& r) {
    if (r.tag == "COMMIT") return scripted_reply::header("NO 5");
    if (r.tag == "FRAGMENT") return scripted_reply::header("OK");
    return scripted_reply::with_short_body("OK", "");
  });
  client_end c = open(srv);
  stderr_capture capture;
  EXPECT_TRUE(await(api.get_commit(c, 18446744073709551615ull)).has_value());
  EXPECT_TRUE(await(api.get_commits(c, file_of(""), 0)).has_value());
  EXPECT_TRUE(await(api.commit(c, tulk::delta_type::reset_proofread_, file_of(pattern(10000)), 77, 76)).has_value());
  EXPECT_TRUE(await(api.upload_fragment(c, file_of("xyz"), 1, 2)).has_value());
  const std::vector<std::string> debug = tulk_test::debug_texts(capture.take());

  const auto& reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].line, "GET.COMMIT 18446744073709551615");
  EXPECT_EQ(reqs[0].typ, 0u);
  EXPECT_EQ(reqs[1].line, "GET.COMMITS 0");
  EXPECT_EQ(reqs[1].typ, 1u);
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].line, "COMMIT 1032:77:76");
  EXPECT_TRUE(reqs[2].body == pattern(10000));
  EXPECT_EQ(reqs[3].line, "FRAGMENT 1:2");
  EXPECT_EQ(reqs[3].body, "xyz");

  // Pieces of the 10000-byte delta, page by page, then the empty last one.
  std::vector<std::size_t> pieces;
  bool rtt = false;
  for (const auto& d : debug) {
    if (d.rfind("send map: ", 0) == 0) pieces.push_back(std::stoul(d.substr(10)));
    if (d.rfind("commit rtt: ", 0) == 0 && d.size() > 14 && d.substr(d.size() - 2) == "us") rtt = true;
  }
  EXPECT_TRUE(rtt) << "no commit rtt line";
  // get_commits: 0; commit: pages and 0; fragment: 3 and 0.
  ASSERT_GE(pieces.size(), 5u);
  EXPECT_EQ(pieces.front(), 0u);
  std::size_t sum = 0, i = 1;
  for (; pieces[i] != 0; ++i) sum += pieces[i];
  EXPECT_EQ(sum, 10000u);
  EXPECT_GT(i, 2u) << "the 10000 bytes went in one piece";
  EXPECT_EQ(std::vector<std::size_t>(pieces.begin() + i + 1, pieces.end()), (std::vector<std::size_t>{3, 0}));
}

TEST_F(VivevApiTest, NamesThatWouldBreakTheLineAreRefusedUnsent) {
  scripted_server srv(io, ca.server(), [](const received_request&) { return scripted_reply::header("OK 1"); });
  client_end c = open(srv);
  struct Case {
    std::string user, password, repo;
    std::string want;
  } cases[] = {
      {"an\nn", "pw", "", "invalid user name: control characters and ':' are not allowed"},
      {"an:n", "pw", "", "invalid user name: control characters and ':' are not allowed"},
      {std::string("a\0b", 3), "pw", "", "invalid user name: control characters and ':' are not allowed"},
      {"ann", "p\rw", "", "invalid password: control characters are not allowed"},
      {"", "", "p\t1", "invalid repository name: control characters are not allowed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    std::string got;
    if (k.repo.empty())
      got = error_text(await(api.login(c, k.user, k.password)));
    else
      got = error_text(await(api.select(c, k.repo)));
    EXPECT_EQ(got, k.want);
  }
  EXPECT_TRUE(srv.requests().empty()) << "a refused request was sent";
  // Bytes from 0x80 on, and ':' in a password, are fine.
  auto ok = await(api.login(c, "\xc3\xa9mile", "a:b"));
  EXPECT_TRUE(ok.has_value()) << error_text(ok);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].line, "LOGIN \xc3\xa9mile:a:b");
}

TEST_F(VivevApiTest, OverlongHeaderLineFailsWithTheConnectionsCode) {
  scripted_server srv(io, ca.server(), [](const received_request&) { return scripted_reply::header("OK 1:1:1::"); });
  client_end c = open(srv);
  auto r = await(api.select(c, std::string(600, 'r')));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.has_exception());
  EXPECT_EQ(r.error(), std::errc::invalid_argument);
  auto after = await(api.select(c, "p1"));
  EXPECT_TRUE(after.has_value()) << error_text(after);
}

TEST_F(VivevApiTest, ClosedConnectionFailsTheRequestWithItsCode) {
  scripted_server srv(io, ca.server(), [](const received_request&) { return scripted_reply::silence(); });
  client_end c = open(srv);
  auto pending = api.get_state(c);
  tulk_test::run_for(io, std::chrono::milliseconds(20));
  c->do_close_impl();
  auto r = await(std::move(pending));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.has_exception()) << error_text(r);
  auto later = await(api.get_catalog(c));
  EXPECT_EQ(later.error(), std::errc::bad_file_descriptor);
}

TEST_F(VivevApiTest, DroppedRequestBreaksItsPromise) {
  tulk::future<vivev_api::login_result> pending;
  {
    asio::io_context local;
    scripted_server srv(local, ca.server(), [](const received_request&) { return scripted_reply::silence(); });
    client_end c(local.get_executor(), client_ctx, "127.0.0.1");
    auto done = std::make_shared<std::optional<error_code>>();
    c->do_connect_cli(srv.endpoint(), cbw::make<impl::ConnOp>([done](const error_code& ec) { *done = ec; }));
    ASSERT_TRUE(run_until(local, [&] { return done->has_value(); }));
    std::optional<likely<vivev_api::handshake_result>> hs;
    api.handshake(c).async_wait(local.get_executor(), [&](auto&& r) { hs.emplace(std::move(r)); });
    ASSERT_TRUE(run_until(local, [&] { return hs.has_value(); }));
    pending = api.login(c, "ann", "pw");
    tulk_test::run_for(local, std::chrono::milliseconds(30));
    // The event loop goes with the request unanswered.
  }
  auto r = tulk_test::outcome_of(std::move(pending));
  EXPECT_EQ(error_text(r), "broken promise");
}

// ----- setting up the connection

TEST_F(VivevApiTest, FailedConnectCanBeFollowedByAnotherEndpoint) {
  scripted_server srv(io, ca.server(), [](const received_request&) { return scripted_reply::header("OK 2"); });
  asio::ip::tcp::endpoint closed;
  {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint();
  }
  client_end c(io.get_executor(), client_ctx, "localhost");
  EXPECT_EQ(connect(c, closed), error_code(asio::error::connection_refused));
  EXPECT_EQ(c->send_state(), tulk::connection::ConnStPreCon);
  ASSERT_FALSE(connect(c, srv.endpoint()));
  auto hs = await(api.handshake(c));
  ASSERT_TRUE(hs.has_value()) << error_text(hs);
  auto login = await(api.login(c, "ann", "pw"));
  EXPECT_TRUE(login.has_value()) << error_text(login);
}

TEST_F(VivevApiTest, HandshakeVerifiesTheServerAndTheProtocolTag) {
  const tulk_test::cert_files other_host = ca.issue("other", {"other.example"}, {});
  const tulk_test::cert_files names_only = ca.issue("names", {"localhost"}, {});
  const tulk_test::cert_files untrusted = ca.self_signed("stranger");
  struct Case {
    const char* name;
    const tulk_test::cert_files* cert;
    scripted_server::alpn alpn;
    std::string host;
    std::optional<error_code> want;  // none: some TLS failure
    bool ok;
  } cases[] = {
      {"trusted, by address", &ca.server(), scripted_server::alpn::tulk, "127.0.0.1", error_code(), true},
      {"trusted, by name", &ca.server(), scripted_server::alpn::tulk, "localhost", error_code(), true},
      {"no protocol tag", &ca.server(), scripted_server::alpn::none, "127.0.0.1",
       error_code(ENOPROTOOPT, boost::system::system_category()), false},
      {"self-signed", &untrusted, scripted_server::alpn::tulk, "localhost", std::nullopt, false},
      {"another host name", &other_host, scripted_server::alpn::tulk, "localhost", std::nullopt, false},
      {"name but no address", &names_only, scripted_server::alpn::tulk, "127.0.0.1", std::nullopt, false},
      {"name matches", &names_only, scripted_server::alpn::tulk, "localhost", error_code(), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scripted_server srv(io, *k.cert, [](const received_request&) { return scripted_reply::header("OK 2"); },
                        k.alpn);
    client_end c(io.get_executor(), client_ctx, k.host);
    ASSERT_FALSE(connect(c, srv.endpoint()));
    stderr_capture capture;
    auto hs = await(api.handshake(c));
    const std::string err = capture.take();
    EXPECT_EQ(hs.has_value(), k.ok) << error_text(hs);
    if (k.want && !k.ok) {
      EXPECT_EQ(hs.error(), static_cast<std::error_code>(*k.want));
    }
    if (!k.ok) {
      EXPECT_FALSE(hs.has_exception());
      EXPECT_EQ(c->recv_state(), tulk::connection::ConnStErr);
      auto later = await(api.login(c, "ann", "pw"));
      EXPECT_EQ(later.error(), std::errc::bad_file_descriptor);
    }
    if (k.alpn == scripted_server::alpn::none) {
      EXPECT_NE(err.find("alpn: 0\n"), std::string::npos) << err;
    }
    if (!k.want) {
      EXPECT_EQ(err.find("alpn:"), std::string::npos) << "the handshake went through";
      EXPECT_TRUE(srv.requests().empty());
    }
  }
}

}  // namespace
