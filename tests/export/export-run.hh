// Runs the real tulk-export with a given standard input, and prepares a
// running tulk-vovoro (tests/vovoro/server-fixture.hh) for it: accounts,
// projects, and a repository filled through tulk::vivev_api with commits of
// every delta kind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/server-fixture.hh"

namespace export_testing {

using server_testing::client;
using server_testing::server_fixture;
using tulk_test::ChildResult;
using tulk_test::EnvChange;

inline std::string program() { return tulk_test::build_dir() + "/bin/tulk-export"; }

// The program with stdin read from a file holding `input`, without debug
// lines unless env sets them.
inline ChildResult run_export(const std::vector<std::string>& args, const std::string& input = "",
                              std::vector<EnvChange> env = {}) {
  tulk_test::TempDir tmp("tulk-export-in");
  const auto in = tmp / "stdin";
  tulk_test::write_file(in, input);
  env.insert(env.begin(), {"TULK_DEBUG", std::nullopt});
  env.emplace_back("TULK_TEST_STDIN", in.string());
  std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" < \"$TULK_TEST_STDIN\"", program()};
  sh.insert(sh.end(), args.begin(), args.end());
  return tulk_test::run_child("/bin/sh", sh, env);
}

using server_testing::open_repo;

// Commits generated commits through c until every delta kind the server
// takes from clients has been sent and at least n commits are in; returns
// the count.
inline std::uint64_t populate(client& c, std::size_t n, std::uint64_t seed = 17) {
  tulk_test::repo_generator gen(seed, {.ends_on_own_nodes = false});
  const auto all_kinds = [&] {
    for (std::size_t k : gen.kinds())
      if (k == 0) return false;
    return true;
  };
  while (gen.num_commits() < n || !all_kinds()) {
    const auto g = gen.next();
    const auto r = c.get(c.api.commit(c.end, g.info.type, tulk_test::file_of(g.delta), c.history.body_count(),
                                      c.history.tail_tip()));
    if (r.nid0 == 0 || r.id != g.info.id) throw std::runtime_error("commit " + std::to_string(g.info.id) + " refused");
    c.history.add_tail(static_cast<std::uint32_t>(r.id));
    if (gen.num_commits() > 400) throw std::runtime_error("a delta kind never came");
  }
  return gen.num_commits();
}

// The records of an archive as mdb_dump shows them (the data section).
inline std::string dump_of(const std::filesystem::path& archive) {
  const ChildResult r = tulk_test::run_child("/usr/bin/mdb_dump", {"-n", archive.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto start = r.out.find("HEADER=END\n");
  return start == std::string::npos ? r.out : r.out.substr(start);
}

// The mdb_dump key line of the first chunk of entry `name` (A0, B10 ...).
inline std::string first_chunk_key(const std::string& name) {
  static const char* hex = "0123456789abcdef";
  std::string line = " ";
  for (unsigned char ch : name) {
    line += hex[ch >> 4];
    line += hex[ch & 15];
  }
  return line + "ff00\n";
}

}  // namespace export_testing
