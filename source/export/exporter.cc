#include "export/exporter.hh"

#include <exception>
#include <iostream>

#include "corelib/print.hh"
#include "corelib/tls-context.hh"

namespace tulk::exporter {

Exporter::Exporter(export_args&& args)
    : _args(std::move(args)), _tls(connection::client_tls_context()), _read_strand(_pool.get_executor()) {}

Exporter::~Exporter() = default;

future<int> Exporter::run() {
  return spawn(_io.get_executor(), [this](fiber_ctx& ctx) {
    int result = 1;
    try {
      fiber_PRIV::change_executor(ctx.c, _io.get_executor());
      if (_args.raw)
        run_impl_raw(ctx);
      else
        run_impl(ctx);
      result = 0;
    } catch (const fiber_PRIV::unwind&) {
      throw;
    } catch (const std::exception& e) {
      std::cerr << "fatal: " << e.what() << '\n';
    }
    // The loop ends only once the connection and its heartbeat are gone.
    _conn.reset();
    _server.reset();
    return result;
  });
}

void Exporter::run_impl(fiber_ctx&) {
  // The replay into the graph model and the SWC writers are not part of
  // this program yet; fail before anything is asked or sent.
  throw reported_error("SWC export is not available yet; use --raw");
}

void Exporter::check_count() {
  if (_args.count == 0) {
    if (_repo_count == 0) throw reported_error("repository is empty");
    _args.count = static_cast<std::uint32_t>(_repo_count);
  } else if (_repo_count < _args.count) {
    throw reported_error(str_glue(_repo_count, " commits available, but ", _args.count, " requested").str());
  }
}

}  // namespace tulk::exporter
