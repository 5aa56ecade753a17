// Bringing a client's graph model up to a repository's state: the
// snapshot (from the snapshot cache or GET.MODEL), the missing commits
// (GET.COMMITS, staged in batches by the commit stream loader) and the
// snapshot dump after many loaded commits. Qt-free; the editor's and the
// proofreader's sessions both call it.
//
//   // in a fiber on the io_context, with the model held for a change:
//   auto s = tulk::load_snapshot(ctx, home, pool, model, api, conn, cache, latest);
//   if (s.refused) ... ; if (s.commits) hist.body_count(s.commits);
//   bool ok = tulk::load_commits(ctx, home, pool, model, hist, api, conn, upto,
//                                [&] { return apply_step_wise(); });
//
// Steps run on the pool, one at a time, each holding an edge_model::loader
// (read and staging lock); the fiber waits for each before the next, so
// the history and the stream belong to the current step. (A history with a
// short tail is encoded in the fiber itself.) on_progress runs
// on the fiber between batches, when the next mark of the reply's bytes
// (every 100, 25 or 5 percent for replies below 1 MiB, below 10 MiB, or
// larger) was passed; it may hop to the GUI thread to apply what is staged.
//
// Errors: failed requests and undecodable bytes are thrown into the fiber
// (the server's text, "commit file no commit info", "model state file load
// err", ...). A snapshot the model refuses, a commit it refuses or that is
// not the next expected one, and a false from on_progress are results
// (refused, false); what was staged then stays staged, for the owner to
// drop with applied_history. The cache is never a reason to fail: writes
// that fail are debug lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include <boost/asio/thread_pool.hpp>

#include "corelib/commit.hh"
#include "corelib/connection.hh"
#include "corelib/fiber.hh"
#include "corelib/mem-file.hh"
#include "corelib/vivev-api.hh"
#include "fix/fiber-steps.hh"
#include "fix/graph/edge-model.hh"
#include "fix/timer.hh"

namespace tulk {

// Only snapshots larger than the cache threshold are written to the cache.
constexpr bool snapshot_worth_caching(std::uint64_t bytes) noexcept { return bytes > 16'777'216; }

// The step in percent between step-wise applications of a reply of n
// bytes, and the marks passed so far.
class progress_marks {
 public:
  explicit progress_marks(std::uint64_t reply_bytes) noexcept;
  double step() const noexcept { return _step; }
  // The last mark passed (0 before the first).
  double mark() const noexcept { return _mark; }
  // True once per passed mark: the mark is raised to the last one at or
  // below percent.
  bool due(double percent) noexcept;

 private:
  double _step;
  double _mark = 0;
};

struct snapshot_outcome {
  enum class origin { none, cache, download };
  origin from = origin::none;
  std::uint32_t commits = 0;  // covered; 0 with none: load from commit 0
  bool refused = false;       // a downloaded snapshot the model refused
};

// A snapshot of no commit and no content: what the server keeps for a
// repository without commits (edge_model::loader::init gives 0 for it, as
// for a snapshot that does not form a model).
bool is_empty_snapshot(mem_file file);

// Stages a snapshot into the empty model: from the cache file when it
// loads and covers at most `latest` commits (else the file is removed and
// its staging dropped), otherwise from GET.MODEL ("NO Not found." or an
// empty body: none). A downloaded snapshot worth caching is written to the
// cache by a pool job of its own once staged. An empty snapshot of 0
// commits is none. With t, phase 1 gets the opening or download, phase 2
// the decoding.
snapshot_outcome load_snapshot(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, edge_model& model,
                               vivev_api& api, client_end conn, const std::filesystem::path& cache,
                               std::uint64_t latest, timer<3>* t = nullptr);

// Stages the commits from hist's body count up to upto; true when the
// body count reached it (then model.loaded_bytes() grew by the reply's
// size). No request when the body count is there already. With t, phase
// 0 gets the history's encoding, 1 the download, 2 the decoding and 3 the
// step-wise applications.
bool load_commits(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, edge_model& model,
                  commit_history& hist, vivev_api& api, client_end conn, std::uint64_t upto,
                  const std::function<bool()>& on_progress, timer<4>* t = nullptr);

// The history of what the model holds applied, kept beside the history a
// loading job raises as it stages: marked when the job starts and after
// each step-wise (and good final) application. A job that fails may stop
// inside a batch or inside one delta, so its staging is never applied:
// drop_staging() drops it and returns the history to the mark, and the
// next load asks again for the rest. Owner's applying thread, holding no
// lock of the model, once the job's fiber has ended.
class applied_history {
 public:
  void mark(const commit_history& hist) { _applied = hist; }
  void drop_staging(edge_model& model, commit_history& hist) const;

 private:
  commit_history _applied;
};

// Pool: serialises the committed model as a snapshot of `commits` under
// the read lock, checks that the bytes load back into a fresh model, and
// writes them to the cache; only a written file takes `counted` off
// model.loaded_bytes(). False (with a debug line) when the check or the
// write failed.
bool dump_snapshot(edge_model& model, std::uint32_t commits, std::uint64_t counted,
                   const std::filesystem::path& cache);
// The same with the count taken under the read lock that serialises the
// view, so both describe one applied state; nullopt (a history with a
// tail, whose count would claim commits the model lacks) skips the dump.
bool dump_snapshot(edge_model& model, const std::function<std::optional<std::uint32_t>()>& count,
                   std::uint64_t counted, const std::filesystem::path& cache);

}  // namespace tulk
