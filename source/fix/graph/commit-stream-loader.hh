// tulk::commit_stream_loader: stages the commit records of one GET.COMMITS
// reply into a graph model, a batch of records per pool job, in stream
// order, for every client that follows a repository (export, tracing
// client, editor, proofreader).
//
// Format: the reply holds records back to back, each a commit_info followed
// by the delta of the kind it names. Every record must be the commit the
// history expects next (its body count); a staged record raises the body
// count past it (body_count(id + 1), which also absorbs the client's own
// commits of the tail). Loading ends when the body count reaches `upto`.
//
// Threads: stage_batch() runs on a worker thread while the owner waits; it
// holds one edge_model::loader (read lock and staging lock) for the whole
// batch, so readers go on and the batch is staged, never applied. The
// history and the stream belong to the loader between the batches' jobs;
// the owner reads them only between batches. load_commit_stream() drives
// the batches from a fiber and calls back on the fiber after each one, so
// a desktop session can apply step-wise (an updater on its GUI thread)
// before the next batch starts; without a callback it stages them all in
// one pool job.
//
// Errors: a record the model refuses, or one that is not the expected
// commit, stops the load with `refused` (refusal() tells which); what
// was staged stays staged and counted, nothing is applied. Bytes that are no
// record throw std::runtime_error "commit file no commit info" or "commit
// file no delta"; an unknown kind throws std::logic_error "invalid delta
// type" (0) or "invalid delta type2". Through load_commit_stream() these
// reach the fiber as exceptions.
//
//   tulk::commit_stream_loader ld(model, reply_file, hist, upto);
//   const auto r = tulk::load_commit_stream(ctx, io.get_executor(), pool.get_executor(), ld,
//       [&](const tulk::commit_stream_loader& l) { return apply_if_due(ctx, l.percent()); });
//   if (r != tulk::commit_stream_loader::status::done) print(ld.refusal());
//   ... apply with an edge_model::updater on the owner's thread ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "corelib/commit.hh"
#include "corelib/fiber.hh"
#include "corelib/future.hh"
#include "corelib/invariant.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/edge-model.hh"

namespace tulk {

class commit_stream_loader {
 public:
  // Records per pool job: a hop to the pool costs about as much as staging
  // a few small commits, and a batch of this size still lets a GUI apply
  // in steps of a few percent.
  static constexpr std::size_t BATCH = 1024;
  // After this many records the node overlay is sized for the whole reply,
  // extrapolated from the bytes read so far (at most MOST_NODES).
  static constexpr std::size_t EXTRAPOLATE_AT = 1024;
  static constexpr std::size_t MOST_NODES = std::size_t{1} << 23;

  enum class status { more, done, refused };

  // Keeps references to model and hist, which must outlive the loader;
  // batch (at least 1) is the records per stage_batch().
  commit_stream_loader(edge_model& model, mem_file reply, commit_history& hist, std::uint64_t upto,
                       std::size_t batch = BATCH);
  ~commit_stream_loader();
  commit_stream_loader(const commit_stream_loader&) = delete;
  commit_stream_loader& operator=(const commit_stream_loader&) = delete;

  // Stages up to one batch of records, stopping at upto: `more` while the
  // body count is still below upto, `done` when it has reached it.
  status stage_batch();

  // Ends the following batches early once this many bytes of the reply
  // are read, so that a step-wise owner sees each of its progress marks.
  void stop_at(std::uint64_t bytes) noexcept { _stop_at = bytes; }

  // The body count has reached upto (also before any batch).
  bool finished() const noexcept { return _hist.body_count() >= _upto; }
  // Bytes of the reply consumed so far, of its whole length.
  std::uint64_t bytes_read() const;
  std::uint64_t bytes_total() const noexcept { return _total; }
  // bytes_read() in percent of the reply (100 for an empty reply).
  double percent() const;
  // After `refused`: "the model refused commit <id> (<kind>)" or "got <id>
  // for commit <expected>".
  const std::string& refusal() const noexcept { return _refusal; }

 private:
  bool stage_one();
  void size_node_overlay(edge_model::loader& ld) const;

  edge_model& _model;
  commit_history& _hist;
  std::uint64_t _upto;
  std::size_t _batch;
  std::uint64_t _total;
  std::unique_ptr<Streambuf> _in;
  std::size_t _staged = 0;  // records
  std::uint64_t _stop_at = 0;  // 0: no byte limit
  std::string _refusal;
};

namespace commit_stream_PRIV {

// One pool job awaited by the fiber: a single batch, or (all) every batch
// up to the end or the first refusal.
template <class Home, class Pool>
commit_stream_loader::status stage_on_pool(fiber_ctx& ctx, const Home& home, const Pool& pool,
                                           commit_stream_loader& ld, bool all) {
  using status = commit_stream_loader::status;
  promise<status> p;
  future<status> staged = p.get_future();
  boost::asio::post(pool, [&ld, pool, all, p = std::move(p)]() mutable {
    TULK_INVARIANT(pool.running_in_this_thread());
    try {
      status s = ld.stage_batch();
      while (all && s == status::more) s = ld.stage_batch();
      std::move(p).set(s);
    } catch (...) {
      std::move(p).set_error(std::current_exception());
    }
  });
  return fiber(home, std::move(staged)).async_wait(yield(ctx));
}

}  // namespace commit_stream_PRIV

// Runs the loader's batches on pool, each awaited by the fiber on home, and
// calls on_batch(loader) -> bool on the fiber after every batch that staged
// all its records; false from on_batch stops with `refused` (its
// refusal() empty). Decoding errors of a batch are raised in the fiber.
template <class Home, class Pool, class OnBatch>
commit_stream_loader::status load_commit_stream(fiber_ctx& ctx, const Home& home, const Pool& pool,
                                                commit_stream_loader& ld, OnBatch&& on_batch) {
  using status = commit_stream_loader::status;
  while (!ld.finished()) {
    if (commit_stream_PRIV::stage_on_pool(ctx, home, pool, ld, false) == status::refused) return status::refused;
    if (!on_batch(std::as_const(ld))) return status::refused;
  }
  return status::done;
}

// The same without a step between batches: every batch in one pool job,
// so that a long reply is staged on one thread, its caches warm, without a
// hop to the fiber and back per batch.
template <class Home, class Pool>
commit_stream_loader::status load_commit_stream(fiber_ctx& ctx, const Home& home, const Pool& pool,
                                                commit_stream_loader& ld) {
  if (ld.finished()) return commit_stream_loader::status::done;
  return commit_stream_PRIV::stage_on_pool(ctx, home, pool, ld, true);
}

}  // namespace tulk
