#include "vovoro/commit-stream.hh"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/wire-format.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk {

namespace {

namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using connection::impl;

constexpr std::size_t kStride = connection::wire::CHUNK_HDR_LEN + connection::CHUNK_MAX;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Fewer commits than this are read on the event loop: a client that
// catches up after each commit lacks about one commit per other client
// committing, and the hop to the pool and back costs more than reading a
// few hundred mapped records.
constexpr std::uint32_t kOnLoop = 256;

// Records packed into chunk frames: frame k at k * kStride, its header
// room first; every frame but the last is full.
struct batch {
  std::vector<char> frames;
  std::uint32_t next = 0;  // the commit after the batch

  void add(std::span<const char> bytes) {
    while (!bytes.empty()) {
      if (frames.size() % kStride == 0) frames.resize(frames.size() + connection::wire::CHUNK_HDR_LEN);
      const std::size_t n = std::min(bytes.size(), kStride - frames.size() % kStride);
      frames.insert(frames.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    }
  }
};

batch read_batch(const vovoro_model& model, const commit_history& history, std::uint32_t next,
                 std::uint32_t upto) {
  batch b;
  b.frames.reserve(kBatchBytes + 2 * kStride);
  b.next = model.read_commits(history, next, upto, kBatchBytes, [&b](std::span<const char> r) { b.add(r); });
  return b;
}

class commit_stream : public std::enable_shared_from_this<commit_stream> {
 public:
  commit_stream(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                std::shared_ptr<const vovoro_model> model, server_end&& end, commit_history&& history,
                std::uint32_t upto)
      : _io(io), _pool(pool), _model(std::move(model)), _end(std::move(end)),
        _history(std::make_shared<const commit_history>(std::move(history))),
        _next(_history->body_count()), _upto(upto) {}

  void read_more() {
    _reading = true;
    if (_upto - _next < kOnLoop) {
      try {
        return got(read_batch(*_model, *_history, _next, _upto));
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }
    run_on_pool(_pool, _io.get_executor(),
                [model = _model, history = _history, next = _next, upto = _upto] {
                  return read_batch(*model, *history, next, upto);
                })
        .async_wait(_io.get_executor(), [self = shared_from_this()](likely<batch>&& b) {
          if (!b) return self->fail(failure_text(b));
          self->got(std::move(b).get());
        });
  }

 private:
  void fail(const std::string& why) {
    print("send commits: ", why);
    _end->do_close_impl();
  }

  // Queues every chunk of b; the last one's completion reports the batch.
  void got(batch&& b) {
    _reading = false;
    _next = b.next;
    const bool last = _next >= _upto;
    // Only a last batch can be empty (the rest of the range is held): it
    // still ends the body, with an empty final chunk.
    if (b.frames.empty()) b.frames.resize(connection::wire::CHUNK_HDR_LEN);
    auto frames = std::make_shared<std::vector<char>>(std::move(b.frames));
    const std::size_t n = (frames->size() + kStride - 1) / kStride;
    ++_queued;
    for (std::size_t k = 0; k < n; ++k) {
      char* frame = frames->data() + k * kStride;
      const std::size_t len = std::min(kStride, frames->size() - k * kStride) - connection::wire::CHUNK_HDR_LEN;
      const bool final_one = k + 1 == n;
      std::shared_ptr<commit_stream> self;
      if (final_one) self = shared_from_this();
      _end->do_write_str(cbw::make<impl::SendChkOp>(
          [frames, self = std::move(self)](const error_code& ec, std::size_t) {
            if (self) self->written(ec);
          },
          impl::SendChkOp::framed_t{}, frame, len, last && final_one));
    }
    if (!last && _queued < 2) read_more();
  }

  void written(const error_code& ec) {
    --_queued;
    if (ec || _reading || _next >= _upto) return;
    read_more();
  }

  boost::asio::io_context& _io;
  boost::asio::thread_pool& _pool;
  std::shared_ptr<const vovoro_model> _model;
  server_end _end;
  std::shared_ptr<const commit_history> _history;
  std::uint32_t _next;
  std::uint32_t _upto;
  int _queued = 0;  // batches queued and not yet written
  bool _reading = false;
};

}  // namespace

void async_reply_commits(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                         std::shared_ptr<const vovoro_model> model, server_end&& end, commit_history&& history,
                         std::uint32_t upto) {
  TULK_INVARIANT(history.body_count() < upto);
  auto op = [&](auto&& done) {
    return cbw::make<impl::SendHdrOp>(std::move(done), std::move(connection::msg_hdr("OK").hdr),
                                      static_cast<unsigned short>(0), 0ull);
  };
  if (upto - history.body_count() < kOnLoop) {
    // A client that keeps up lacks a few records: they go out with the
    // header, one write and one wake-up of the client for the whole reply.
    std::optional<batch> b;
    try {
      b = read_batch(*model, history, history.body_count(), upto);
    } catch (const std::exception&) {
      // Sent as a stream, which ends the transfer as it should.
    }
    if (b && b->next >= upto && b->frames.size() <= kStride) {
      auto frames = std::make_shared<std::vector<char>>(std::move(b->frames));
      const std::string_view records =
          frames->empty() ? std::string_view()
                          : std::string_view(frames->data() + connection::wire::CHUNK_HDR_LEN,
                                             frames->size() - connection::wire::CHUNK_HDR_LEN);
      auto hdr = op([frames](const error_code&) {});
      if (hdr->open_with(records, true)) return end->do_send_res(std::move(hdr));
    }
  }
  impl* c = end.get();
  c->do_send_res(op([&io, &pool, model = std::move(model), end, history = std::move(history),
                     upto](const error_code& ec) mutable {
    if (ec) return;
    async_stream_commits(io, pool, std::move(model), std::move(end), std::move(history), upto);
  }));
}

void async_stream_commits(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                          std::shared_ptr<const vovoro_model> model, server_end&& end, commit_history&& history,
                          std::uint32_t upto) {
  TULK_INVARIANT(history.body_count() < upto);
  std::make_shared<commit_stream>(io, pool, std::move(model), std::move(end), std::move(history), upto)
      ->read_more();
}

}  // namespace tulk
