// The session half of the export job: address, password, connection, TLS
// and protocol handshake, login and select.
#include <iostream>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "export/exporter.hh"

namespace tulk::exporter {

// Each step needs the ones before it: connect() fills the _conn that the handshake, login and
// select use, and the count from select is what check_count() compares with.
void Exporter::prepare(fiber_ctx& ctx) {
  resolve(ctx);
  ask_password(ctx);
  connect(ctx);
  wait(ctx, _api.handshake(_conn));
  login(ctx);
  _repo_count = wait(ctx, _api.select(_conn, _args.repo)).commit_count;
}

void Exporter::resolve(fiber_ctx& ctx) { _server.resolve(ctx, _args.host, _args.port); }

void Exporter::connect(fiber_ctx& ctx) { _conn = client_end(_server.connect(ctx, _args.host, _args.port), _tls, _args.host); }

void Exporter::login(fiber_ctx& ctx) {
  for (int attempt = 1;; ++attempt) {
    const auto r = wait(ctx, _api.login(_conn, _args.user, _args.password));
    if (r.tier < 10) return;
    if (r.tier == 10) throw reported_error("login error: user locked");
    // With MAX_LOGINS at 3 the third refusal throws, so a run asks again at most twice.
    if (attempt >= MAX_LOGINS) throw reported_error("login error: " + r.gecos);
    std::cerr << "login error: " << r.gecos << '\n';
    // ask_password() prompts only while the password is empty; uncleared, the refused one would be
    // sent again.
    _args.password.clear();
    ask_password(ctx);
  }
}

}  // namespace tulk::exporter
