// tulk-proofread: the proofreader's desktop program. The command line is
// read before any display is needed; the window does the rest.
#include <cstdio>
#include <optional>

#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "corelib/print.hh"
#include "corelib/template-class-probe.hh"
#include "guilib/application.hh"
#include "proofread/command-line.hh"
#include "guilib/exit-status.hh"
#include "proofread/window.hh"

// As this program resolves it; exported for a debugger, nothing calls it.
const void* template_class_static_data_3();
const void* template_class_static_data_3() { return &tulk::detail::template_class<int>::data; }

namespace {

int run_window(tulk::proofread::start_args&& s) {
  tulk::Application::use app;
  // Qt ownership: the window deletes itself when it ends.
  auto* window = new tulk::proofread::Window();
  if (s.given) window->set_args(std::move(s.args));
  window->show();
  return tulk::final_status(tulk::Application::exec());
}

}  // namespace

int main(int argc, char** argv) {
  tulk::print("template_class_static_member: ", template_class_static_data_1(), " ", template_class_static_data_2(), " ",
              template_class_static_data_3());
  tulk::prepare_cli cli;
  std::optional<tulk::proofread::start_args> start;
  const int status = tulk::run_cli(argv[0], [&] {
    start = tulk::proofread::parse_command_line(argc, argv);
    return 0;
  });
  if (status != 0 || !start) return status;
  return run_window(std::move(*start));
}
