// What a repository of the running test server holds: all its commits as
// records, and the delta of one record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "export/export-run.hh"

namespace vivev_testing {

inline std::vector<server_testing::record> all_commits(std::uint16_t port, const std::string& user,
                                                       const std::string& password, const std::string& repo) {
  std::uint64_t n = 0;
  auto c = export_testing::open_repo(port, user, password, repo, &n);
  if (n == 0) return {};
  return server_testing::records_of(
      c->get(c->api.get_commits(c->end, tulk_test::file_of(server_testing::encoded(tulk::commit_history())), n)).file);
}

template <class T>
tulk::delta<T> delta_of(const server_testing::record& r) {
  tulk::delta<T> d;
  std::stringbuf sb(r.delta);
  EXPECT_TRUE(tulk::delta_traits<T>::load(d, sb));
  return d;
}

}  // namespace vivev_testing
