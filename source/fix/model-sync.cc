/*
 * Brings a model up to a server's history and keeps a local snapshot cache for the next start.
 * load_snapshot stages a snapshot from the cache file or, failing that, from the server, and
 * load_commits then streams in the commits that the history's body does not cover yet. Staging
 * runs on the pool while the calling fiber awaits the result. dump_snapshot goes the other way,
 * from the model to the cache file, and proves the bytes loadable before saving them.
 */
#include "fix/model-sync.hh"

#include <boost/asio/post.hpp>

#include <cmath>
#include <exception>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/record-file.hh"
#include "corelib/streambuf.hh"
#include "fix/fiber-steps.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "fix/snapshot-cache.hh"

namespace tulk {

namespace {

// Up to this many tail numbers the history is encoded in the fiber.
constexpr std::size_t INLINE_TAIL = 256;

// The snapshot step: stages the stream into the empty model and tells the
// fiber at once; a download worth keeping is then cached by a pool job of
// its own from the reply's bytes, so the model's locks do not wait for the
// disk.
class snapshot_step {
 public:
  // The model is held by reference and must outlive the step; stage_snapshot sees to that by
  // awaiting the promise. The stream, the download and the promise belong to the step.
  snapshot_step(edge_model& model, std::unique_ptr<Streambuf> in, mem_file download,
                const std::filesystem::path& cache, promise<std::uint32_t> done)
      : _model(model), _in(std::move(in)), _download(std::move(download)), _cache(cache), _done(std::move(done)) {}

  void operator()(const pool_executor& pool) {
    std::uint32_t n = 0;
    try {
      // The loader ends with this block, before the fiber is told, so the fiber does not resume
      // while it still exists.
      edge_model::loader ld(_model);
      n = ld.init(*_in);
    } catch (...) {
      // The exception travels through the promise to the waiting fiber instead of escaping on a
      // pool thread.
      std::move(_done).set_error(std::current_exception());
      return;
    }
    // A snapshot read from the cache comes with an empty download, so it is not written back; nor
    // is one that loaded as 0 commits.
    if (n != 0 && _download && snapshot_worth_caching(_download.length()))
      boost::asio::post(pool, [file = std::move(_download), path = _cache] {
        const auto sb = make_streambuf(mem_file(file));
        if (!save_cache_file(path, *sb)) print("state_cache failed to write ", path.string());
      });
    std::move(_done).set(std::uint32_t{n});
  }

 private:

  edge_model& _model;
  std::unique_ptr<Streambuf> _in;
  mem_file _download;
  std::filesystem::path _cache;
  promise<std::uint32_t> _done;
};

std::uint32_t stage_snapshot(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, edge_model& model,
                             std::unique_ptr<Streambuf> in, mem_file download, const std::filesystem::path& cache) {
  promise<std::uint32_t> p;
  future<std::uint32_t> f = p.get_future();
  // The step owns a unique_ptr and cannot be copied; the shared_ptr keeps the posted handler
  // copyable.
  boost::asio::post(pool, [pool, step = std::make_shared<snapshot_step>(model, std::move(in), std::move(download),
                                                                        cache, std::move(p))] { (*step)(pool); });
  return await(ctx, home, std::move(f));
}

// Drops whatever a refused snapshot left staged.
void drop_staging(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, edge_model& model) {
  on_pool<bool>(ctx, home, pool, [&model] {
    edge_model::updater up(model);
    return true;
  });
}

}  // namespace

// Tells an empty repository from a snapshot that failed to load, as the loader's count is 0 for
// both. The bytes must parse and hold nothing at all.
bool is_empty_snapshot(mem_file file) {
  model_state st;
  const auto sb = make_streambuf(std::move(file));
  return st.load(*sb) && st.commit_num == 0 && st.edges.empty() && st.props.empty() && st.logs.empty();
}

// Sizes the progress steps by bytes: under 1 MiB there is one mark at 100 percent, under 10 MiB
// one every 25, and above that one every 5.
progress_marks::progress_marks(std::uint64_t n) noexcept
    : _step(n < 1'048'576 ? 100.0 : n < 10'485'760 ? 25.0 : 5.0) {}

// Several marks passed at once count as one. With the mark at 0 and a step of 25, 60 percent moves
// the mark to 50 and returns true; the next is due at 75.
bool progress_marks::due(double percent) noexcept {
  if (percent < _mark + _step) return false;
  while (_mark + _step <= percent) _mark += _step;
  return true;
}

snapshot_outcome load_snapshot(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, edge_model& model,
                               vivev_api& api, client_end conn, const std::filesystem::path& cache,
                               std::uint64_t latest, timer<3>* t) {
  const auto phase = [t](std::size_t i) {
    if (t) t->end(i);
  };
  if (auto cached = open_cache_file(cache)) {
    print("state_cache using cached state...");
    phase(1);
    std::uint32_t n = 0;
    try {
      n = stage_snapshot(ctx, home, pool, model, std::move(cached), {}, cache);
    } catch (const std::exception& e) {
      print("state_cache broken cache: ", e.what());
    }
    phase(2);
    // A count of 0 means the cache was unusable. One above latest covers commits the server does
    // not report, such as 120 against 100, so it is dropped as well.
    if (n != 0 && n <= latest) return {snapshot_outcome::origin::cache, n, false};
    print("state_cache dropping cache covering ", n, " of ", latest, " commits");
    // The staged remains must go before the download is staged into the same model. The file goes
    // too, or the next start would fail on it again.
    drop_staging(ctx, home, pool, model);
    drop_cache_file(cache);
  }
  mem_file file = await(ctx, home, api.get_model(conn)).file;
  phase(1);
  if (!file || file.length() == 0) return {};
  print("state_cache using downloaded state...");
  auto in = make_streambuf(mem_file(file));
  // The step takes file over by move; this handle keeps the bytes for the empty-repository test
  // below.
  const mem_file kept = file;
  const std::uint32_t n = stage_snapshot(ctx, home, pool, model, std::move(in), std::move(file), cache);
  phase(2);
  // The server's snapshot of an empty repository covers no commit.
  if (n == 0 && is_empty_snapshot(kept)) return {};
  // The last field is true when bytes arrived but no commit could be loaded from them.
  return {snapshot_outcome::origin::download, n, n == 0};
}

bool load_commits(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, edge_model& model,
                  commit_history& hist, vivev_api& api, client_end conn, std::uint64_t upto,
                  const std::function<bool()>& on_progress, timer<4>* t) {
  const auto phase = [t](std::size_t i) {
    if (t) t->end(i);
  };
  if (hist.body_count() >= upto) return true;
  // A short tail encodes in microseconds: then the request leaves at once
  // (a commit's catch-up right after its reply) instead of after a pool hop.
  mem_file body = hist.tail().size() <= INLINE_TAIL
                      ? mem_file(serialize_record(hist))
                      : on_pool<mem_file>(ctx, home, pool, [h = hist] { return mem_file(serialize_record(h)); });
  phase(0);
  mem_file reply = await(ctx, home, api.get_commits(conn, std::move(body), upto)).file;
  phase(1);
  const std::uint64_t size = reply ? reply.length() : 0;
  commit_stream_loader ld(model, std::move(reply), hist, upto);
  progress_marks marks(size);
  // Batches end at the next mark's byte, so that no mark is skipped.
  const auto next_stop = [&] {
    // Rounded up so that a batch does not stop just short of its mark: 3,000,001 bytes at a step
    // of 25 give 750,000.25, so the first stop is byte 750,001.
    ld.stop_at(static_cast<std::uint64_t>(std::ceil((marks.mark() + marks.step()) * static_cast<double>(size) / 100.0)));
  };
  next_stop();
  const auto r = load_commit_stream(ctx, home, pool, ld, [&](const commit_stream_loader& l) {
    phase(2);
    // on_progress is called only when a mark is due; its answer goes back to load_commit_stream.
    const bool ok = !marks.due(l.percent()) || on_progress();
    phase(3);
    next_stop();
    return ok;
  });
  phase(2);
  if (r != commit_stream_loader::status::done) {
    if (!ld.refusal().empty()) print("load commits: ", ld.refusal());
    return false;
  }
  // Counted only after a complete load. dump_snapshot takes its caller's amount off the same
  // counter.
  model.loaded_bytes().fetch_add(size);
  return true;
}

void applied_history::drop_staging(edge_model& model, commit_history& hist) const {
  // An updater that applies nothing drops what is staged.
  { edge_model::updater drop(model); }
  // The history goes back together with the model. Requests are encoded from it, so one left ahead
  // would ask for commits after ones the model never applied.
  hist = _applied;
}

bool dump_snapshot(edge_model& model, std::uint32_t commits, std::uint64_t counted,
                   const std::filesystem::path& cache) {
  return dump_snapshot(model, [commits]() -> std::optional<std::uint32_t> { return commits; }, counted, cache);
}

// Works in three stages: copy the state under the read lock, load and apply the copy in a scratch
// model, then save it. Any failure returns false before the cache file is written or, if the write
// itself fails, before the byte counter changes.
bool dump_snapshot(edge_model& model, const std::function<std::optional<std::uint32_t>()>& count,
                   std::uint64_t counted, const std::filesystem::path& cache) {
  mem_file bytes;
  std::uint32_t commits = 0;
  {
    auto r = model.lock_read();
    // Asked under the read lock, so that the number and the dumped state belong to the same
    // moment.
    const auto c = count();
    if (!c) {
      print("state_cache no dump: the history has a tail");
      return false;
    }
    commits = *c;
    bytes = r.dump_state(commits);
  }
  try {
    edge_model check;
    {
      // The scope ends the loader before an updater is made on the same model.
      edge_model::loader ld(check);
      const auto sb = make_streambuf(mem_file(bytes));
      if (ld.init(*sb) != commits) {
        print("state_cache dump does not load back");
        return false;
      }
    }
    edge_model::updater up(check);
    if (!up.apply()) {
      print("state_cache dump does not apply");
      return false;
    }
  } catch (const std::exception& e) {
    print("state_cache dump check failed: ", e.what());
    return false;
  }
  const auto sb = make_streambuf(mem_file(bytes));
  if (!save_cache_file(cache, *sb)) {
    print("state_cache failed to write ", cache.string());
    return false;
  }
  // Reached only once the new cache is saved, so a failed dump leaves the count as it was.
  model.loaded_bytes().fetch_sub(counted);
  return true;
}

}  // namespace tulk
