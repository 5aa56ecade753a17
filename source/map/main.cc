// tulk-map: SWC files through coordinate transforms and decimation, each
// result to standard output or to a file named by a pattern.
#include <clocale>
#include <csignal>

#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "map/map-impl.hh"
#include "map/options.hh"

namespace tulk::map {
namespace {

int run(int argc, char** argv) {
  options opt;
  if (!parse_options(argc, argv, opt)) return 0;
  return map_impl(std::move(opt.jobs), opt.filters);
}

}  // namespace
}  // namespace tulk::map

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  // Option values follow the user's decimal separator; SWC text and the
  // transform command's lines use '.' whatever the locale.
  std::setlocale(LC_NUMERIC, "");
  // A transform command that goes away early must not kill the run: the
  // failed write is reported instead.
  std::signal(SIGPIPE, SIG_IGN);
  return tulk::run_cli(argv[0], [&] { return tulk::map::run(argc, argv); });
}
