// The session: address, password, connection, TLS and protocol handshake,
// login, selection and catalog; the choice of the image channels.
#include <cmath>
#include <iostream>
#include <istream>
#include <memory>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {

// The password is asked for between resolving and connecting, so a host that cannot be resolved
// fails before anyone types and no open connection idles during the prompt. The steps after that
// all use _conn, and each reply is awaited before the next request.
void Tracer::prepare(fiber_ctx& ctx) {
  _server.resolve(ctx, _args.host, _args.port);
  ask_password(ctx);
  _conn = client_end(_server.connect(ctx, _args.host, _args.port), _ssl_ctx, _args.host);
  _banner = wait(ctx, _api.handshake(_conn)).banner;
  login(ctx);
  select(ctx);
  read_catalog(ctx);
}

void Tracer::ask_password(fiber_ctx& ctx) {
  while (_args.password.empty()) _args.password = get_passwd(ctx);
}

// _logins is not reset here, so the limit counts over the whole run. With MAX_LOGINS at 3, the
// first and second refusals ask again on the same connection and the third throws.
void Tracer::login(fiber_ctx& ctx) {
  for (;;) {
    ++_logins;
    auto r = wait(ctx, _api.login(_conn, _args.user, _args.password));
    if (r.tier >= 0 && r.tier <= 9) {
      _gecos = std::move(r.gecos);
      return;
    }
    if (r.tier == 10) throw reported_error("login error: user locked");
    if (_logins >= MAX_LOGINS) throw reported_error("login failure: " + r.gecos);
    std::cerr << "login failure: " << r.gecos << '\n';
    // ask_password returns at once while a password is set; without the clear the refused one
    // would be sent again.
    _args.password.clear();
    ask_password(ctx);
  }
}

void Tracer::select(fiber_ctx& ctx) {
  const auto r = wait(ctx, _api.select(_conn, _args.repo));
  // Refused before any change is made, not after the work for it was done.
  if (r.tier >= FIRST_READ_ONLY_TIER && mode_commits()) throw reported_error("login error: account may not commit");
  _upto = r.commit_count;
}

void Tracer::read_catalog(fiber_ctx& ctx) {
  mem_file body = wait(ctx, _api.get_catalog(_conn)).file;
  const auto sb = make_streambuf(std::move(body));
  std::istream in(sb.get());
  // Parsed into locals, so _cubes is replaced only after a parse that succeeded and found at least
  // one cube.
  std::vector<cube_info> cubes;
  std::vector<mesh_info> meshes;
  const std::string base = str_glue("https://", _args.host, ':', _args.port, "/api/data/", _args.repo, '/').str();
  parse_catalog(in, cubes, meshes, base);
  if (cubes.empty()) throw reported_error("no imaging data");
  _cubes = std::move(cubes);
}

void Tracer::invert_transforms() {
  for (cube_info& c : _cubes) {
    if (!c.xform.update_direction_inv()) report("no inverse");
    c.xform.update_resolution();
  }
}

// Results are 1-based so that 0 can mean none. A later pattern channel replaces an earlier one,
// while the first other channel is kept: pattern, plain, pattern, plain gives {3, 2}.
std::pair<std::uint64_t, std::uint64_t> Tracer::select_chan() {
  invert_transforms();
  std::uint64_t hd = 0, ds = 0;
  for (std::size_t i = 0; i < _cubes.size(); ++i) {
    const cube_info& c = _cubes[i];
    if (c.is_pattern)
      hd = i + 1;
    else if (ds == 0)
      ds = i + 1;
  }
  if (hd == 0) throw reported_error("no high-definition channel found");
  if (ds == 0) throw reported_error("no down-sampled channel found");
  return {hd, ds};
}

void Tracer::start_cube_builder() {
  // The earlier builder goes first: its load thread is joined here.
  _cube_builder.reset();
  _cube_builder = std::make_shared<cube_builder>(_io_ctx.get_executor(), _pool);
  // Raised before wait_cube_report captures it; raised afterwards, the new builder's own reports
  // would be dropped as stale.
  ++_builder_gen;
  wait_cube_report();
}

void Tracer::wait_cube_report() {
  _cube_builder->async_wait(
      [this, gen = _builder_gen](const std::error_code& ec, int progress) { cube_finished(gen, ec, progress); });
}

void Tracer::cube_finished(std::uint64_t gen, const std::error_code& ec, int progress) {
  if (gen != _builder_gen) return;
  if (ec) print("error load cube: ", ec.message());
  if (progress == 1001) {
    // The timer must not be touched from two threads at once, and the fiber waits on it on this
    // one.
    TULK_INVARIANT(_io_ctx.get_executor().running_in_this_thread());
    _timer.cancel();
  }
  print("load data: ", progress);
  wait_cube_report();
}

}  // namespace tulk::vivev
