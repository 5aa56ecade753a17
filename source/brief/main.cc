// tulk-brief: cable lengths, node densities, F1 scores and distance tables
// of SWC files.
#include <clocale>
#include <iomanip>
#include <iostream>
#include <locale>
#include <stdexcept>

#include "brief/cable.hh"
#include "brief/dist.hh"
#include "brief/f1score.hh"
#include "brief/options.hh"
#include "brief/sparsity.hh"
#include "brief/swc-read.hh"
#include "corelib/cli-run.hh"
#include "corelib/cli.hh"

namespace tulk::brief {
namespace {

void cable_mode(const std::vector<std::string>& files) {
  std::cout << std::fixed << std::setprecision(2);
  for (const std::string& file : files) {
    std::cout << cable_length_of_file(file) << ' ' << file << '\n' << std::flush;
    // Checked after each flushed row, so a failed write ends the run before the next file is read.
    if (!std::cout) throw std::runtime_error("failed to write to standard output");
  }
}

void f1_mode(const std::string& reference, const std::vector<std::string>& files) {
  SwcData ref;
  read_swc(reference, ref);
  f1_aux_handle ref_aux;
  for (const std::string& file : files) {
    SwcData data;
    read_swc(file, data);
    // The empty ref_aux makes the first comparison build the reference's derived data. The handle
    // that comes back is kept for the next file, so this is done once, while each compared file
    // gets its own.
    ref_aux = f1score_impl(ref.nodes, std::move(ref_aux), data.nodes, {}).first;
  }
}

void sparsity_mode(const std::vector<std::string>& files, double r) {
  SwcData data;
  for (const std::string& file : files) read_swc(file, data);
  // Called once after the loop, so no row is written until every file has been read.
  sparsity_impl(data, r, std::cout, std::cerr);
}

int run(int argc, char** argv) {
  options opt;
  if (!parse_options(argc, argv, opt)) return 0;
  // The order of the tests decides when options are combined: --sparsity wins over --dist, and
  // --dist over --f1score. A radius of 0 means the option was absent, as parse_options rejects
  // such a value.
  if (opt.radius > 0) {
    sparsity_mode(opt.files, opt.radius);
  } else if (opt.dist) {
    if (opt.dist_test) {
      dist_impl_test(std::cout);
    } else {
      dist_impl(opt.files, opt.step, std::cout, std::cerr);
    }
  } else if (opt.reference) {
    f1_mode(*opt.reference, opt.files);
  } else {
    cable_mode(opt.files);
  }
  return 0;
}

}  // namespace
}  // namespace tulk::brief

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  // Option values and the printed scores follow the user's decimal
  // separator; SWC text is written with '.' whatever the locale.
  std::setlocale(LC_NUMERIC, "");
  std::cout.imbue(std::locale::classic());
  // The locale must be set before run, because strtod in parse_number and printf in f1score_impl
  // use the one in force when they are called.
  return tulk::run_cli(argv[0], [&] { return tulk::brief::run(argc, argv); });
}
