// A protocol session of the server's internals, fed the input as the bytes
// a peer sends after the TLS handshake: request lines, marker blocks and
// bodies of every command. The first byte sets where the session starts:
// not logged in, logged in as ann (tier 2), or as ann or root with the
// project brain selected (and, with bit 2, holding every commit). The
// server must answer every complete request, close when the peer ends its
// side in the middle of one, and send no secret.
#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>
#include <string>

#include "corelib/wire-format.hh"
#include "fuzz-input.hh"
#include "server-peer.hh"

namespace {

// The names of the input's LOGIN lines, as the server reads them (the
// argument up to its colon). A refused LOGIN makes the throttle hold the
// next one of its name back for up to seconds: more than one LOGIN per
// input only slows the search down.
std::vector<std::string> login_names(std::string_view bytes) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t lf = std::min(bytes.find('\n', at), bytes.size());
    std::string line(bytes.substr(at, lf - at));
    at = lf + 1;
    tulk::connection::wire_PRIV::hdr_info_base h;
    if (!h.parse(line.data(), line.data() + line.size())) continue;
    std::string tag(h.tag());
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (tag != "LOGIN") continue;
    const std::string_view args = h.args();
    names.emplace_back(args.substr(0, args.find(':')));
  }
  return names;
}

void preset(tulk::vovoro_server::PRIV::Session& s, unsigned mode, std::uint32_t commits) {
  if ((mode & 3) == 0) return;
  const bool root = (mode & 3) == 3;
  s.user = root ? "root" : "ann";
  s.tier = root ? tulk::tier::root : static_cast<tulk::tier>(2);
  if ((mode & 3) == 1) return;
  s.project = "brain";
  s.project_tier = s.tier;
  s.stage = static_cast<tulk::stage>(1);
  if (mode & 4) s.history = model_testing::holding(commits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string bytes = tulk_fuzz::bytes_of(data + 1, size - 1);
  const std::vector<std::string> names = login_names(bytes);
  if (names.size() > 1) return 0;
  tulk_fuzz::server_peer& sp = tulk_fuzz::process_peer();
  tulk_test::tls_pair pair = sp.connect("\x08tulk/1.1");
  if (!pair.client) return 0;
  auto s = std::make_shared<tulk::vovoro_server::PRIV::Session>();
  const auto m = sp.p.find_model("brain");
  preset(*s, data[0], m ? m->model->num_commits() : 0);
  sp.p.add_session(s);
  sp.p.recv_request(*s, tulk::server_end(pair.server));
  // Not kept: the server's end closes when the server lets it go.
  const std::weak_ptr<tulk::connection::tls_stream> server = pair.server;
  pair.server.reset();
  using state = tulk_fuzz::server_peer::server_state;
  sp.exchange(*pair.client, bytes, [&] {
    const tulk::connection::impl* c = s->conn.get();
    const auto stream = server.lock();
    if (!c || !stream || !c->reading() || tulk_fuzz::server_peer::queued(*stream) != 0) return state::busy;
    return c->between_requests() ? state::done : state::wants_bytes;
  });
  pair.client.reset();
  sp.settle();
  // The throttle's count for the name starts again, as after its right
  // password: refusals that piled up over earlier inputs would hold every
  // later LOGIN of the name back for seconds.
  for (const std::string& name : names)
    if (auto t = sp.p.http.throttle->take(name, boost::asio::ip::make_address("127.0.0.1")); t.admitted)
      t.admitted.opened();
  return 0;
}
