#include "corelib/snapshot-load.hh"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <ios>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "corelib/model-records.hh"
#include "corelib/serializer.hh"
#include "corelib/streambuf.hh"

namespace tulk {

namespace {

namespace ser = Serializer_PRIV_v0;
using byte_range = std::pair<const std::uint8_t*, const std::uint8_t*>;

// A load should not take a whole machine that others share; eight
// threads bring a large snapshot well past 1 GB/s.
constexpr unsigned most_threads = 8;
// Shares per thread, so that a thread the machine holds back costs less.
constexpr std::uint64_t shares_per_thread = 4;

// The stream's known rest, addressed by offset from its read position;
// read only, so any thread may ask.
class rest_view {
 public:
  explicit rest_view(std::streambuf& sb) : _sb(sb), _mapped(dynamic_cast<const Streambuf*>(&sb)) {}

  // The bytes from off up to limit, as far as they lie in one piece.
  byte_range at(std::uint64_t off, std::uint64_t limit) const noexcept {
    if (off >= limit) return {nullptr, nullptr};
    const std::uint8_t* g = ser::get_area::begin(_sb);
    const auto area = static_cast<std::uint64_t>(ser::get_area::end(_sb) - g);
    if (off < area) return {g + off, g + std::min(area, limit)};
    if (!_mapped) return {nullptr, nullptr};
    const std::span<const char> s = _mapped->rest_at(off);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return {p, p + std::min<std::uint64_t>(s.size(), limit - off)};
  }

 private:
  std::streambuf& _sb;
  const Streambuf* _mapped;
};

// The bytes [off, limit) of the rest as the serializer's pieces.
struct view_pieces {
  const rest_view& rest;
  std::uint64_t off;
  std::uint64_t limit;

  byte_range piece() const noexcept { return rest.at(off, limit); }
  void skip(std::size_t n) noexcept { off += n; }
  static bool next() noexcept { return false; }  // piece() is empty only at the end
  std::int64_t known() const noexcept { return static_cast<std::int64_t>(limit - off); }
  static std::streambuf* stream() noexcept { return nullptr; }
};

template <class T>
bool decode_whole(view_pieces& in, T& v) {
  ser::State<ser::state_size<T>> st;
  return ser::decode_pieces(in, v, st) == ser::load_result::complete;
}

// Steps p over n varints within [p, e), as far as they go; returns how
// many are left. A varint ends at its first byte below 0x80.
std::uint64_t skip_varints(const std::uint8_t*& p, const std::uint8_t* e, std::uint64_t n) noexcept {
#if defined(__SSE2__)
  while (n != 0 && e - p >= 64) {
    std::uint64_t more = 0;  // bit i: byte i has a continuation bit
    for (int k = 0; k < 4; ++k) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      more |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(b))) << (16 * k);
    }
    std::uint64_t ends = ~more;
    const auto c = static_cast<std::uint64_t>(std::popcount(ends));
    if (c < n) {
      n -= c;
      p += 64;
      continue;
    }
    // The n-th end in this block: halve the search, then count off.
    int at = 0;
    for (int width = 32; width >= 16; width /= 2) {
      const std::uint64_t low = ends & ((std::uint64_t{1} << width) - 1);
      const auto lc = static_cast<std::uint64_t>(std::popcount(low));
      if (lc < n) {
        n -= lc;
        ends >>= width;
        at += width;
      } else {
        ends = low;
      }
    }
    for (; n > 1; --n) ends &= ends - 1;
    p += at + std::countr_zero(ends) + 1;
    return 0;
  }
#endif
  for (; n != 0 && p < e; ++p)
    if (*p < 0x80) --n;
  return n;
}

// The quick pass: reads counts and steps over varints, piece by piece,
// checking no more than that the bytes are there.
class varint_walk {
 public:
  varint_walk(const rest_view& rest, std::uint64_t off, std::uint64_t limit) : _rest(rest), _off(off), _limit(limit) {
    load();
  }

  std::uint64_t offset() const noexcept { return _off + static_cast<std::uint64_t>(_p - _start); }
  std::uint64_t left() const noexcept { return _limit - offset(); }

  // A count: at most 10 bytes, no bits beyond 64.
  bool count(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (_p == _e && !advance()) return false;
      const std::uint64_t b = *_p++;
      if (i == 9 && b > 1) return false;
      v |= (b & 0x7f) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }

  bool skip(std::uint64_t n) {
    while ((n = skip_varints(_p, _e, n)) != 0)
      if (!advance()) return false;
    return true;
  }

 private:
  void load() {
    std::tie(_start, _e) = _rest.at(_off, _limit);
    _p = _start;
  }
  bool advance() {
    _off = offset();
    load();
    return _p != _e;
  }

  const rest_view& _rest;
  std::uint64_t _off;  // at _start
  std::uint64_t _limit;
  const std::uint8_t* _start = nullptr;
  const std::uint8_t* _p = nullptr;
  const std::uint8_t* _e = nullptr;
};

// A run of edges: where their bytes begin and the first one's index.
struct share {
  std::uint64_t off;
  std::size_t first;
};

// Finds the shares of `edges` edges from the walk's position on, each
// starting at least `target` bytes after the one before; the last entry
// marks the end of the edges. False when the edges cannot be there.
bool find_shares(varint_walk& walk, std::uint64_t edges, std::uint64_t target, std::vector<share>& out) {
  out.push_back({walk.offset(), 0});
  std::uint64_t cut = walk.offset() + target;
  for (std::uint64_t i = 0; i < edges; ++i) {
    if (walk.offset() >= cut) {
      out.push_back({walk.offset(), static_cast<std::size_t>(i)});
      cut = walk.offset() + target;
    }
    std::uint64_t n;
    if (!walk.count(n) || n > walk.left() || !walk.skip(n)) return false;  // node ids
    if (!walk.count(n) || n > walk.left() / 4 || !walk.skip(4 * n)) return false;  // points, four fields each
  }
  out.push_back({walk.offset(), static_cast<std::size_t>(edges)});
  return true;
}

// Decodes the shares into edges, taken in turn by every thread that runs
// it; the first failure or exception stops them all.
class share_decoder {
 public:
  share_decoder(const rest_view& rest, const std::vector<share>& shares, model_state::edge* edges)
      : _rest(rest), _shares(shares), _edges(edges) {}

  void run() noexcept {
    for (;;) {
      const std::size_t k = _next.fetch_add(1, std::memory_order_relaxed);
      if (k + 1 >= _shares.size() || _failed.load(std::memory_order_relaxed)) return;
      try {
        if (!decode(_shares[k], _shares[k + 1])) _failed.store(true, std::memory_order_relaxed);
      } catch (...) {
        const std::lock_guard lock(_mtx);
        if (!_error) _error = std::current_exception();
        _failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  // After every thread has finished: true when all shares decoded whole.
  bool finish() const {
    if (_error) std::rethrow_exception(_error);
    return !_failed.load();
  }

 private:
  bool decode(const share& from, const share& to) const {
    view_pieces in{_rest, from.off, to.off};
    for (std::size_t i = from.first; i < to.first; ++i)
      if (!decode_whole(in, _edges[i])) return false;
    return in.off == to.off;
  }

  const rest_view& _rest;
  const std::vector<share>& _shares;
  model_state::edge* _edges;
  std::atomic<std::size_t> _next{0};
  std::atomic<bool> _failed{false};
  std::mutex _mtx;
  std::exception_ptr _error;
};

// Returns how many ran it.
unsigned run_on_threads(share_decoder& job, unsigned threads) {
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&job] { job.run(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the rest
    }
  }
  job.run();
  return static_cast<unsigned>(helpers.size()) + 1;
}

// Steps the stream over n bytes of its known rest.
void step_over(std::streambuf& sb, std::uint64_t n) {
  const auto area = static_cast<std::uint64_t>(ser::get_area::end(sb) - ser::get_area::begin(sb));
  if (n <= area) {
    ser::get_area::skip(sb, static_cast<std::size_t>(n));
    return;
  }
  using off = std::streambuf::off_type;
  if (sb.pubseekoff(static_cast<off>(n), std::ios_base::cur, std::ios_base::in) == std::streambuf::pos_type(off(-1)))
    throw std::logic_error("failed to step over a snapshot");
}

unsigned threads_for(std::int64_t known, const snapshot_load_options& o) {
  if (known <= 0) return 1;
  unsigned t = o.threads != 0 ? o.threads : std::min(std::max(std::thread::hardware_concurrency(), 1u), most_threads);
  const std::uint64_t worth = static_cast<std::uint64_t>(known) / std::max<std::size_t>(o.bytes_per_thread, 1);
  return static_cast<unsigned>(std::min<std::uint64_t>(t, worth));
}

// The snapshot decoded in shares on `threads` threads; false leaves the
// stream where it was and m to be decoded again.
bool load_in_shares(std::streambuf& sb, model_state& m, std::uint64_t known, unsigned& threads) {
  const rest_view rest(sb);
  view_pieces head{rest, 0, known};
  if (!decode_whole(head, m.commit_num)) return false;
  varint_walk walk(rest, head.off, known);
  std::uint64_t edges;
  if (!walk.count(edges) || edges > walk.left() / 2) return false;
  std::vector<share> shares;
  if (!find_shares(walk, edges, std::max<std::uint64_t>(walk.left() / (shares_per_thread * threads), 1), shares))
    return false;
  m.edges.clear();
  m.edges.resize(static_cast<std::size_t>(edges));
  share_decoder job(rest, shares, m.edges.data());
  const unsigned ran = run_on_threads(job, static_cast<unsigned>(std::clamp<std::uint64_t>(shares.size() - 1, 1, threads)));
  if (!job.finish()) return false;
  view_pieces tail{rest, shares.back().off, known};
  if (!decode_whole(tail, m.logs) || !decode_whole(tail, m.props)) return false;
  step_over(sb, tail.off);
  threads = ran;
  return true;
}

}  // namespace

bool load_snapshot(std::streambuf& sb, model_state& m, const snapshot_load_options& options) {
  const std::int64_t known = ser::input_known(sb);
  unsigned threads = threads_for(known, options);
  if (threads < 2 || !load_in_shares(sb, m, static_cast<std::uint64_t>(known), threads)) {
    threads = 1;
    if (!ser::load(sb, m)) return false;
  }
  if (options.threads_used) *options.threads_used = threads;
  for (const model_state::edge& e : m.edges)
    if (e.nodes.size() != e.points.size()) return false;
  return true;
}

}  // namespace tulk
