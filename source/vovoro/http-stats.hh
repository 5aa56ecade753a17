// The statistics answers of the API: a repository's commit listing
// (gzip), its proofreading figures, and the server-wide ranks and
// progress. Every figure is computed on the pool; an answer is kept per
// (name, project, from, to) while the commit count it was made at holds,
// for at most 60 s, and identical requests that come while it is being
// made wait for the same job.
//
// The repositories are reached through the front's `repositories`
// functions (the server's loaded-repository table). The server-wide
// figures (vovoro_stats) live here and are refreshed at most once per
// 60 s, by rank and progress requests.
//
// Threads: handlers, the cache and the waiting lists on the event loop;
// jobs on the pool touch only the models and the figures' own mutexes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/future.hh"
#include "corelib/likely.hh"

class vovoro_model;
class vovoro_stats;

namespace tulk::http_PRIV {

class http_front;
class https_connection;

using model_list = std::vector<std::pair<std::string, std::shared_ptr<vovoro_model>>>;

// The server's loaded repositories, as the stats answers and the catalog
// upload see them.
struct repositories {
  std::function<std::shared_ptr<vovoro_model>(const std::string&)> find;  // null when not loaded
  std::function<model_list()> all;
  // Loads the repository of a project just made; ready runs on the event
  // loop once it is loaded, or its load has failed.
  std::function<void(const std::string&, std::function<void()> ready)> open;
};

// The rank and progress texts of the published figures.
std::string rank_text(const vovoro_stats& stats);
std::string progress_text(const vovoro_stats& stats);
// A score as a default-formatted stream writes it.
std::string score_text(double v);

class stats_service {
 public:
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr std::size_t kKeptCap = 256;
  using job = std::function<std::string()>;

  explicit stats_service(http_front& front);
  ~stats_service();

  // Answers c with the text of key made at commit count `commits`: the
  // kept one, the one being made, or a new job's.
  void answer(https_connection& c, std::string&& key, std::uint64_t commits, job&& make);

  // Refreshes the server-wide figures when they are older than 60 s
  // (on the pool).
  void maybe_update(const model_list& models);

  const std::unique_ptr<vovoro_stats> figures;

 private:
  struct kept {
    std::uint64_t commits = 0;
    std::chrono::steady_clock::time_point made;
    std::string text;
  };
  void deliver(const std::string& key, std::uint64_t commits, likely<std::string>&& r);

  http_front& _front;
  std::unordered_map<std::string, kept> _kept;
  std::unordered_map<std::string, std::vector<std::shared_ptr<https_connection>>> _waiting;
};

}  // namespace tulk::http_PRIV
