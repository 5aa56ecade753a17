// tulk-vivev: the automatic tracing client. The command line, then one run
// of a Tracer on the main thread's event loop.
#include <exception>
#include <iostream>

#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "corelib/print.hh"
#include "vivev/options.hh"
#include "vivev/tracer.hh"
#include "vivev/train-evaluator.hh"

namespace tulk::vivev {
namespace {

int trace_run(Tracer::Args&& args) {
  std::optional<Tracer> t;
  try {
    t.emplace(std::move(args));
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << '\n';
    return 1;
  }
  int result = -1;
  t->run().async_wait(t->io().get_executor(), [&result](likely<int>&& r) {
    if (r.has_value()) result = r.get();
  });
  const std::size_t events = t->io().run();
  print("stopped normally, ", events, " events.");
  t->pool().join();
  t.reset();
  return result;
}

int run(int argc, char** argv) {
  command_line cl = parse_command_line(argc, argv);
  if (cl.done) return 0;
  if (cl.train) return trace::train_command(*cl.train, cl.samples, std::cerr);
  return trace_run(std::move(*cl.args));
}

}  // namespace
}  // namespace tulk::vivev

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  return tulk::run_cli(argv[0], [&] { return tulk::vivev::run(argc, argv); });
}
