// Runs the real tulk-vivev with a given standard input, beside a running
// tulk-vovoro (tests/vovoro/server-fixture.hh) that holds a catalog for
// its repositories.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"

namespace vivev_testing {

using tulk_test::ChildResult;
using tulk_test::EnvChange;

inline std::string program() { return tulk_test::build_dir() + "/bin/tulk-vivev"; }

// A down-sampled and a tiled channel: enough for every mode's catalog step.
constexpr const char* kCatalog =
    "[ds]\nlocation=v.nrrd\nsize=10 10 10\n"
    "[hd]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n";

// The program in the folder cwd, stdin read from a file holding `input`,
// without debug lines unless env sets them.
inline ChildResult run_vivev(const std::vector<std::string>& args, const std::string& input = "",
                             std::vector<EnvChange> env = {}) {
  tulk_test::TempDir tmp("tulk-vivev-in");
  const auto in = tmp / "stdin";
  tulk_test::write_file(in, input);
  env.insert(env.begin(), {"TULK_DEBUG", std::nullopt});
  env.emplace_back("TULK_TEST_STDIN", in.string());
  env.emplace_back("TULK_TEST_CWD", tmp.path().string());
  std::vector<std::string> sh{"-c", "cd \"$TULK_TEST_CWD\" && exec \"$0\" \"$@\" < \"$TULK_TEST_STDIN\"", program()};
  sh.insert(sh.end(), args.begin(), args.end());
  return tulk_test::run_child("/bin/sh", sh, env);
}

}  // namespace vivev_testing
