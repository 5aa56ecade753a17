// The replay path of the export job: the snapshot and the commits after it
// staged into the graph model on the pool (the commits in one job),
// committed on the event loop, then handed to the SWC writer.
#include <limits>
#include <sstream>

#include "corelib/commit.hh"
#include "corelib/invariant.hh"
#include "corelib/model.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"
#include "corelib/record-file.hh"
#include "export/exporter.hh"
#include "fix/graph/commit-stream-loader.hh"

namespace tulk::exporter {
namespace {

constexpr std::uint64_t refused = std::numeric_limits<std::uint64_t>::max();

// init() gives 0 both for a snapshot it cannot build and for one of no
// commits; only an empty snapshot of 0 commits is the latter.
bool empty_snapshot(mem_file file) {
  model_state st;
  const auto sb = make_streambuf(std::move(file));
  return st.load(*sb) && st.commit_num == 0 && st.edges.empty() && st.props.empty() && st.logs.empty();
}

}  // namespace

void Exporter::run_impl(fiber_ctx& ctx) {
  prepare(ctx);
  // With -n the snapshot might cover more than asked: replay from 0.
  const bool all = _args.count == 0;
  check_count();
  if (all && !load_model_state(ctx, _conn)) throw reported_error("failed to load model state");
  if (!load_commits(ctx, _conn, _args.count)) throw reported_error("failed to load commits");
  _conn.reset();
  if (!model_apply()) throw reported_error("failed to update model");
  _model.apply_attach();
  on_pool<bool>(ctx, [this] {
    if (_args.split)
      save_swc_split();
    else
      save_swc();
    return true;
  });
}

bool Exporter::load_model_state(fiber_ctx& ctx, client_end conn) {
  mem_file file = wait(ctx, _api.get_model(conn)).file;
  // "NO Not found." arrives as an empty body: no snapshot yet.
  if (!file || file.length() == 0) return true;
  const std::uint64_t n = on_pool<std::uint64_t>(ctx, [this, &file]() -> std::uint64_t {
    TULK_INVARIANT(_pool.get_executor().running_in_this_thread());
    std::uint32_t covered = 0;
    {
      edge_model::loader ld(_model);
      const auto sb = make_streambuf(mem_file(file));
      covered = ld.init(*sb);
    }
    if (covered == 0 && !empty_snapshot(mem_file(file))) return refused;
    return covered;
  });
  if (n == refused) return false;
  print("model state: ", n, " commits");
  if (n) _history.body_count(static_cast<std::uint32_t>(n));
  return true;
}

bool Exporter::load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto) {
  if (_history.body_count() >= upto) return true;
  print("loading commits ", _history.body_count(), " to ", upto - 1);
  mem_file body = on_pool<mem_file>(ctx, [h = _history] { return mem_file(serialize_record(h)); });
  mem_file reply = wait(ctx, _api.get_commits(conn, std::move(body), upto)).file;
  commit_stream_loader ld(_model, std::move(reply), _history, upto);
  return load_commit_stream(ctx, _io.get_executor(), _pool.get_executor(), ld) == commit_stream_loader::status::done;
}

bool Exporter::model_apply() {
  TULK_INVARIANT(_io.get_executor().running_in_this_thread());
  print("model apply");
  edge_model::updater up(_model);
  // The updater's end drops the staging whatever apply() says.
  return up.apply();
}

}  // namespace tulk::exporter
