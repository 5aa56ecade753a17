// Staging a GET.COMMITS reply batch by batch: one loader per batch, each
// record checked against the commit the history expects next.
#include "fix/graph/commit-stream-loader.hh"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "corelib/model.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

// Decodes commit records from a reply and stages them in the model, a batch per call.
// stage_batch() repeats stage_one() under one edge_model::loader, and each accepted record raises
// the history's body count, which finished() compares with the end wanted. The stream position
// feeds the progress figure, the byte limit and the node estimate. _total must stay declared
// before _in, as the reply's length is read before the reply is moved away.
commit_stream_loader::commit_stream_loader(edge_model& model, mem_file reply, commit_history& hist,
                                           std::uint64_t upto, std::size_t batch)
    : _model(model),
      _hist(hist),
      _upto(upto),
      _batch(batch),
      _total(reply.length()),
      _in(make_streambuf(std::move(reply))) {
  // A batch of 0 would stage nothing and report `more` forever.
  TULK_INVARIANT(batch > 0);
}

commit_stream_loader::~commit_stream_loader() = default;

commit_stream_loader::status commit_stream_loader::stage_batch() {
  if (finished()) return status::done;
  edge_model::loader ld(_model);
  for (std::size_t i = 0; i < _batch && !finished(); ++i) {
    if (!stage_one()) return status::refused;
    // _staged counts across batches, so this fires at most once per loader.
    if (++_staged == EXTRAPOLATE_AT) size_node_overlay(ld);
    // Tested after a record, so even a limit already passed lets each batch advance by one.
    if (_stop_at != 0 && bytes_read() >= _stop_at) break;
  }
  return finished() ? status::done : status::more;
}

void commit_stream_loader::size_node_overlay(edge_model::loader& ld) const {
  const std::uint64_t read = bytes_read();
  // Zero bytes read would divide by zero below, and at the end nothing is left to estimate.
  if (read == 0 || read >= _total) return;
  // A little more than the stream's proportion, so that a guess a bit
  // short does not end in one more doubling.
  const double guess = 1.1 * static_cast<double>(edge_model::PRIV::of(_model)._nodes_d.size()) *
                       static_cast<double>(_total) / static_cast<double>(read);
  // 2000 nodes after a tenth of the reply give 22000; the cap is applied before the cast, while
  // the guess is still a double.
  ld.reserve_nodes(static_cast<std::size_t>(std::min(guess, static_cast<double>(MOST_NODES))));
}

bool commit_stream_loader::stage_one() {
  const std::uint32_t expected = _hist.body_count();
  commit_info info;
  if (!info.load(*_in)) throw std::runtime_error("commit file no commit info");
  const bool staged = delta_variant::do_select(info.type, [&](auto kind) {
    using T = decltype(kind);
    delta<T> d;
    if (!delta_traits<T>::load(d, *_in)) throw std::runtime_error("commit file no delta");
    return _model.load<T>(info.nid0, std::move(d));
  });
  if (!staged) {
    _refusal = str_glue("the model refused commit ", info.id, " (", to_string(info.type), ")").str();
    return false;
  }
  // The last number there is has no successor to count up to.
  if (info.id != expected || info.id == std::numeric_limits<std::uint32_t>::max()) {
    _refusal = str_glue("got ", info.id, " for commit ", expected).str();
    return false;
  }
  // With upto 42, accepting record 41 sets the count to 42 and ends the load.
  _hist.body_count(info.id + 1);
  return true;
}

std::uint64_t commit_stream_loader::bytes_read() const {
  const std::int64_t rest = _in->known_rest();
  if (rest >= 0) return _total - static_cast<std::uint64_t>(rest);
  // Used when the stream can't tell what remains; a failed query counts as 0 bytes, which also
  // skips the node estimate.
  const auto at = _in->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

double commit_stream_loader::percent() const {
  if (_total == 0) return 100.0;
  return static_cast<double>(bytes_read()) * 100.0 / static_cast<double>(_total);
}

}  // namespace tulk
