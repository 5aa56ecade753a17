// tulk-export: logs in to the server and writes one repository out as SWC
// (one file or split) or as a raw commit archive.
#include <exception>
#include <iostream>

#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "corelib/print.hh"
#include "export/exporter.hh"
#include "export/options.hh"

namespace tulk::exporter {
namespace {

int export_run(export_args&& args) {
  try {
    Exporter ex(std::move(args));
    int result = 1;
    ex.run().async_wait(ex.io().get_executor(), [&result](likely<int>&& r) {
      if (r.has_value()) result = r.get();
    });
    const std::size_t events = ex.io().run();
    print("stopped normally, ", events, " events.");
    ex.pool().join();
    return result;
  } catch (const reported_error& e) {
    // Past the command line: a failure of the run, not of its words.
    std::cerr << "fatal: " << e.what() << '\n';
    return 1;
  }
}

int run(int argc, char** argv) {
  auto args = parse_command_line(argc, argv);
  if (!args) return 0;
  return export_run(std::move(*args));
}

}  // namespace
}  // namespace tulk::exporter

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  return tulk::run_cli(argv[0], [&] { return tulk::exporter::run(argc, argv); });
}
