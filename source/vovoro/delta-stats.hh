// How work on the repositories goes: per-commit records read from the
// stored commits, server-wide figures per project and per user with their
// rankings, and the pieces of the commit listing.
//
// vovoro_stats lives as long as the server. update() reads only the commits
// stored since its previous call for that project; update_end() rebuilds
// the published lists. Two mutexes, never held together: the update mutex
// guards the project table (update, the aggregation of update_end), the
// results mutex guards users, groups and last_update, which readers take
// through results() or by locking results_mtx themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/model.hh"

class vovoro_model;

// One stored commit, with the figures its delta counts for.
struct commit_stats_record {
  tulk::commit_info info;
  double score = 0;
  std::uint32_t nexamined = 0;  // nodes marked examined
  std::uint32_t nprops = 0;     // properties added on their own

  friend bool operator==(const commit_stats_record&, const commit_stats_record&) = default;
};

class vovoro_stats {
 public:
  using CommitInfo = commit_stats_record;

  struct Info {
    std::vector<CommitInfo> commits;
    std::string name;
    std::uint32_t nnodes = 0, nunexamined = 0, nends = 0, nopen = 0;
    std::uint64_t ncommits = 0;
    std::uint64_t ntoday = 0, nmonth = 0;
  };

  struct PerUser {
    std::string name;
    double score_day = 0;
    std::uint32_t nexamined_day = 0;
    std::uint32_t nprops_day = 0;
    double score_month = 0;
    std::int32_t rank_day = 0;
    std::int32_t rank_month = 0;
    friend bool operator==(const PerUser&, const PerUser&) = default;
  };

  struct PerGrp {
    std::string name;
    std::uint32_t nnodes = 0, nunexamined = 0, nends = 0, nopen = 0;
    std::uint64_t ncommits = 0, ntoday = 0, nmonth = 0;
    friend bool operator==(const PerGrp&, const PerGrp&) = default;
  };

  // Finds or creates the project's entry and adds the model's new commits.
  // Throws when a stored commit cannot be read; the records read before
  // stay, and the next call goes on after them.
  void update(const std::string& name, const vovoro_model& model);
  // Once every project was updated: rebuilds users and groups ("day" from
  // local midnight, "month" from the first of the month, local time).
  void update_end() { update_end(std::chrono::system_clock::now()); }
  void update_end(std::chrono::system_clock::time_point now);

  struct results_t {
    std::uint64_t last_update = 0;
    std::vector<PerUser> users;   // by day score, then month score
    std::vector<PerGrp> groups;  // by commits today, then this month
  };
  // A copy of the published lists, taken under the results mutex.
  results_t results() const;

  mutable std::mutex results_mtx;
  std::mutex update_mtx;
  std::uint64_t last_update = 0;
  std::unordered_map<std::string, Info> projects;
  std::vector<PerUser> users;
  std::vector<PerGrp> groups;
};

// The short listing of an add_edge_ commit made by the author "........."
// (nine full stops): one line per new node and per link. False, writing
// nothing, for any other author.
bool dump_special(std::ostream& os, const tulk::delta<tulk::add_edge_>& d, const tulk::commit_info& info);

// A JSON string (quotes included): quotation mark, reverse solidus and
// control characters escaped; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

// Competition ranks of values sorted largest first: equal values share a
// rank, the next differing one gets its position counted from 1.
std::vector<std::int32_t> competition_ranks(const std::vector<double>& sorted_desc);
