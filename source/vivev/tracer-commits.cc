// Bringing the local model up to the server: the saved model first when
// the model is empty, then every missing commit, staged in stream order in
// one pool job; applied on the event-loop thread.
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "corelib/print.hh"
#include "corelib/record-file.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

// From this many commits an empty model starts from the saved model.
constexpr std::uint64_t kSnapshotFrom = 10;

std::uint32_t stage_snapshot(edge_model& model, mem_file&& snap) {
  try {
    edge_model::loader ld(model);
    const auto sb = make_streambuf(std::move(snap));
    return ld.init(*sb);
  } catch (const std::exception& e) {
    print("load_commits: ", e.what());
    return 0;
  }
}

}  // namespace

// A damaged stream leaves no model to trust: the caller ends the run with
// "failed to load commits", nothing is applied.
bool Tracer::stage_commits(fiber_ctx& ctx, mem_file&& reply, std::uint64_t upto) {
  commit_stream_loader ld(_model, std::move(reply), _hist, upto);
  commit_stream_loader::status s;
  try {
    s = load_commit_stream(ctx, _io_ctx.get_executor(), _pool.get_executor(), ld);
  } catch (const broken_promise&) {
    throw;  // the pool has gone: not the stream's fault
  } catch (const std::exception& e) {
    print("load_commits: ", e.what());
    return false;
  }
  if (s == commit_stream_loader::status::done) return true;
  print("load_commits: ", ld.refusal());
  return false;
}

bool Tracer::load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto) {
  if (upto >= kSnapshotFrom && _hist.body_count() == 0) {
    mem_file snap = wait(ctx, _api.get_model(conn)).file;
    if (snap.length() > 0) {
      const std::uint32_t n = on_pool(ctx, [&] { return stage_snapshot(_model, std::move(snap)); });
      if (n == 0) return false;
      _hist.body_count(n);
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (_hist.body_count() >= upto) return true;
  mem_file held = on_pool(ctx, [h = _hist] { return mem_file(serialize_record(h)); });
  mem_file body = wait(ctx, _api.get_commits(conn, std::move(held), upto)).file;
  if (!stage_commits(ctx, std::move(body), upto)) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cerr << "load_commits time: " << ms.count() << '\n';
  return true;
}

void Tracer::catch_up(fiber_ctx& ctx) {
  if (!load_commits(ctx, _conn, _upto)) throw reported_error("failed to load commits");
  if (!model_apply()) throw reported_error("failed to update model");
}

bool Tracer::model_apply() {
  TULK_INVARIANT(_io_ctx.get_executor().running_in_this_thread());
  print("model apply");
  edge_model::updater up(_model);
  if (!up.apply()) return false;
  _nid0 = up.own_commit();
  return true;
}

}  // namespace tulk::vivev
