// fuzz_server_seeds DIR: the starting corpora of the server's fuzz targets
// (DIR/<target>/): requests as the protocol and browser tests send them,
// ClientHellos of OpenSSL's client with and without ALPN, deltas that the
// small model of model_commit admits, and generated stored records.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/packed-ids.hh"
#include "model-testing.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"
#include "testutil/wire-client.hh"

namespace {

namespace fs = std::filesystem;
using namespace model_testing;

// One target's seed folder. The folder is made at construction, and each add() writes one file
// named by a running count (0, 1, 2), so a seed put in the middle renames those after it.
class corpus {
 public:
  corpus(const fs::path& root, const std::string& target) : _dir(root / target) { fs::create_directories(_dir); }
  void add(const std::string& bytes) { tulk_test::write_file(_dir / std::to_string(_n++), bytes); }

 private:
  fs::path _dir;
  int _n = 0;
};

// The first flight of OpenSSL's client offering alpn (wire form; empty:
// no ALPN extension).
std::string client_hello(const std::string& alpn) {
  // A failed SSL_CTX_new needs no check of its own: SSL_new returns null for a null context, and
  // the check below throws. ssl is declared after ctx and so is freed before it.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) throw std::runtime_error("SSL_new failed");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // An empty list has to skip the call, so that the hello carries no ALPN extension.
  if (!alpn.empty())
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  SSL_set_connect_state(ssl.get());
  // This cannot finish, as no server writes to `in`: the client puts its ClientHello into `out`
  // and stops, wanting to read. The result is therefore not looked at.
  SSL_do_handshake(ssl.get());
  char* data = nullptr;
  // data points into the memory of `out`, which ssl frees on return, hence the copy into a string.
  const long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void hellos(const fs::path& root) {
  corpus c(root, "tls_hello");
  // Each protocol name follows a byte with its length: 2 for h2, 8 for http/1.1. The third list
  // offers both.
  for (const std::string& alpn :
       {std::string("\x08tulk/1.1"), std::string("\x08http/1.1"), std::string("\x02h2\x08http/1.1"), std::string()})
    c.add(client_hello(alpn));
}

// Used both as a COMMIT body in session() and as an add_edge_ seed in models(), so a change here
// alters two corpora.
std::string edge_delta() { return encoded(edge{{4, 0}, {}, {{}, at(4, 0, 0), at(5, 0, 0)}}); }

void session(const fs::path& root) {
  using tulk_test::wire_request;
  corpus c(root, "server_session");
  // The body of a GET.COMMITS request: a saved history made by holding(2), where the brain project
  // of server-peer.hh gets three commits.
  const std::string history = [] {
    std::stringbuf sb;
    holding(2).save(sb);
    return std::move(sb).str();
  }();
  // The account and project are those server-peer.hh sets up. Keep to one LOGIN per seed: the
  // session target drops an input with more.
  const std::string login = wire_request("LOGIN ann:annpw"), select = wire_request("SELECT brain");
  // Mode byte: 0 fresh, 1 logged in, 2 and 6 with brain selected (6:
  // holding every commit), 3 root with brain selected.
  c.add('\0' + login + select + wire_request("GET.CATALOG") + wire_request("GET.STATE") + wire_request("GET.MODEL"));
  c.add('\0' + wire_request("LOGIN ann:wrong") + wire_request("SELECT brain"));
  // Mode 1 presets the user but no project, so the seed has to send SELECT first.
  c.add('\1' + select + wire_request("get.commit 1") + wire_request("GET.COMMITS 9", {history}));
  c.add('\2' + wire_request("GET.COMMIT 0") + wire_request("GET.COMMITS 3", {""}) + wire_request("GET.COMMITS x"));
  c.add('\6' + wire_request("COMMIT 1025:0:0", {edge_delta()}));
  c.add('\2' + wire_request("COMMIT 1025:3:5", {edge_delta()}) + wire_request("COMMIT 1030:0:0"));
  c.add('\3' + wire_request("COMMIT 1026:0:0", {encoded(prop{{1, 0}, {}, "note=a"})}) +
        wire_request("SELECT shut") + wire_request("SELECT ../brain"));
  // A short body, then an unknown command with a body.
  c.add('\6' + std::string("COMMIT 1030:0:0\n\xaa\x00\x00\x00\x01\x00\x02", 24) + encoded(proof{{5}}).substr(0, 2) +
        wire_request("NOPE", {"abc"}));
}

void https(const fs::path& root) {
  corpus c(root, "server_https");
  const std::string host = "Host: localhost\r\n";
  // `more` goes between two header lines, so each header in it must end in CRLF. The length is
  // taken from the body: "ann:annpw" gives Content-Length: 9.
  const auto post = [&](const std::string& target, const std::string& body, const std::string& more = "") {
    return "POST " + target + " HTTP/1.1\r\n" + host + more + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  c.add("GET / HTTP/1.1\r\n" + host + "\r\n");
  c.add("GET /index.html HTTP/1.1\r\n" + host + "\r\nGET /js/a.js?x=1 HTTP/1.1\r\n" + host +
        "Connection: close\r\n\r\n");
  // %2e%2e is an encoded "..", so the target names the marker file that server-peer.hh writes one
  // folder above the document root. An answer that holds its text aborts the exchange.
  c.add("GET /%2e%2e/canary.txt HTTP/1.1\r\n" + host + "\r\n");
  c.add("HEAD /js/ HTTP/1.0\r\n\r\n");
  c.add(post("/api/login", "ann:annpw") + "GET /api/stats/brain HTTP/1.1\r\n" + host + "\r\n");
  // Chunks of 5 and 4 bytes split the password: "bob:b" and "obpw" join to "bob:bobpw".
  c.add("POST /api/register HTTP/1.1\r\n" + host +
        "Transfer-Encoding: chunked\r\n\r\n5\r\nbob:b\r\n4\r\nobpw\r\n0\r\n\r\n");
  c.add(post("/api/chtier", "ann:3\n", "Cookie: tulk=00000000000000000000000000000000\r\n"));
  c.add("GET /api/catalog/brain HTTP/1.1\r\n" + host + "\r\n");
  c.add("GET /api/data/brain/a.bin HTTP/1.1\r\n" + host + "Authorization: Basic YnJhaW46eA==\r\n\r\n");
  // Three requests back to back, the last asking for the path the second one stores to. The
  // lengths must be exact ("cat" and three newlines make 6), or a body would run into the next
  // request line.
  c.add("PUT /api/catalog/p/pw HTTP/1.1\r\n" + host + "Content-Length: 6\r\n\r\ncat\n\n\n" +
        "PUT /api/data/p/d/x.bin HTTP/1.1\r\n" + host +
        "Authorization: Basic cDpwdw==\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" +
        "GET /api/data/p/d/x.bin HTTP/1.1\r\n" + host + "Authorization: Basic cDpwdw==\r\n\r\n");
  c.add("GET /api/pending/p/0 HTTP/1.1\r\n" + host + "\r\nGET /api/rank/brain HTTP/1.1\r\n" + host +
        "\r\nGET /api/progress/brain/0/9 HTTP/1.1\r\n" + host + "\r\nGET /api/proofread-stats/brain/1/2 HTTP/1.1\r\n" +
        host + "\r\n" + post("/api/chstage", "brain:2\n"));
}

void accepts(const fs::path& root) {
  corpus c(root, "server_accept");
  // The three plain requests differ in their Host: a name with a port, none at all, and a
  // bracketed IPv6 address.
  c.add("GET /index.html HTTP/1.1\r\nHost: localhost:4433\r\n\r\n");
  c.add("GET / HTTP/1.0\r\n\r\n");
  c.add("POST /api/login HTTP/1.1\r\nHost: [::1]\r\nContent-Length: 3\r\n\r\nabc");
  c.add(client_hello(std::string("\x08tulk/1.1")));
  c.add(client_hello(std::string("\x08http/1.1")));
}

void models(const fs::path& root) {
  corpus c(root, "model_commit");
  // A seed is the kind less 1025, a mode byte, then the encoded delta. The braces matter: they
  // make a string of these two characters, where parentheses would mean a count and a fill
  // character.
  const auto add = [&](tulk::delta_type kind, unsigned mode, const std::string& bytes) {
    c.add(std::string{static_cast<char>(static_cast<unsigned>(kind) - 1025), static_cast<char>(mode)} + bytes);
  };
  using enum tulk::delta_type;
  add(add_edge_, 1, edge_delta());
  add(add_edge_, 0, encoded(edge{{}, {}, {at(0, 9, 0), at(1, 9, 0), at(2, 9, 0)}}));
  add(add_prop_, 1, encoded(prop{{8, 0}, {}, "note=b"}));
  add(chg_prop_, 1, encoded(chg{4, "root=y"}));
  add(add_patch_, 0x12, encoded(patch{{{1, {9, 0}}}, {{1, "a"}, {0xffffffff, "kept"}}, {{at(1, 1, 1), 0}}}));
  add(del_patch_, 5, encoded(del{{{4, "root"}}, {4, 4, 3}}));
  add(proofread_, 3, encoded(proof{{5, 6}}));
  // The ids given to pack_ascending_ids have to be in ascending order; a single one is trivially
  // so.
  add(reset_proofread_, 1, encoded(reset{tulk::pack_ascending_ids({7}), {{4, "root"}}}));
  add(reset_proofread_0_, 1, encoded(reset0{{}, {{8, "name"}}}));

  corpus stored(root, "model_stored");
  tulk_test::repo_generator gen(3, {.mean_chain = 4});
  for (int i = 0; i < 64; ++i) {
    const auto commit = gen.next();
    // A new buffer for each record, or its str() would also hold the headers saved before.
    std::stringbuf sb;
    commit.info.save(sb);
    // Header and delta are joined with nothing between them, since the target loads the header and
    // lets the model read the delta from where that stopped.
    stored.add(sb.str() + commit.delta);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Seeds written before a failure stay in place. A folder that cannot be made ends here too, as a
  // filesystem_error, with exit status 1; wrong usage gives 2.
  try {
    hellos(argv[1]);
    session(argv[1]);
    https(argv[1]);
    accepts(argv[1]);
    models(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
