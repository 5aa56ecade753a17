// Bringing the local model up to the server: the saved model first when
// the model is empty, then every missing commit, staged on the pool one at
// a time in stream order; applied on the event-loop thread.
#include <chrono>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "corelib/print.hh"
#include "corelib/record-file.hh"
#include "corelib/streambuf.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

constexpr std::uint64_t kRefused = std::numeric_limits<std::uint64_t>::max();
// From this many commits an empty model starts from the saved model.
constexpr std::uint64_t kSnapshotFrom = 10;

// The next commit of the stream staged into the model: its id, or
// kRefused. Throws on bytes that are no commit.
std::uint64_t stage_commit_or_throw(edge_model& model, std::streambuf& in) {
  commit_info info;
  if (!info.load(in)) report("commit file no commit info");
  edge_model::loader ld(model);
  return delta_variant::do_select(info.type, [&](auto kind) -> std::uint64_t {
    delta<decltype(kind)> d;
    if (!delta_traits<decltype(kind)>::load(d, in)) report("commit file no delta");
    if (model.load(info.nid0, std::move(d))) return info.id;
    print("load_commits: the model refused commit ", info.id, " (", to_string(info.type), ")");
    return kRefused;
  });
}

// A damaged stream or snapshot leaves no model to trust: the caller ends
// the run with "failed to load commits", nothing is applied.
std::uint64_t stage_commit(edge_model& model, std::streambuf& in) {
  try {
    return stage_commit_or_throw(model, in);
  } catch (const std::exception& e) {
    print("load_commits: ", e.what());
    return kRefused;
  }
}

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

std::uint64_t Tracer::stage_next(fiber_ctx& ctx, std::streambuf& in) {
  return on_pool(ctx, [&] {
    TULK_INVARIANT(_pool.get_executor().running_in_this_thread());
    return stage_commit(_model, in);
  });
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
  const auto in = make_streambuf(std::move(body));
  while (_hist.body_count() < upto) {
    const std::uint64_t id = stage_next(ctx, *in);
    if (id != _hist.body_count()) {
      print("load_commits: got ", id, " for commit ", _hist.body_count());
      return false;
    }
    _hist.body_count(static_cast<std::uint32_t>(id + 1));
  }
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
