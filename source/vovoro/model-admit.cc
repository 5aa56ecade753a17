// Admission of live commits: validation under the lock, the spatial check
// against the commits the client has not seen, numbering and storing.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <streambuf>
#include <stdexcept>
#include <string>

#include "corelib/encode.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "vovoro/model-priv.hh"

namespace {

using PRIV = vovoro_model::PRIV;

// A record this large is worth indexing once several commits are compared.
constexpr std::size_t INDEX_FROM_SEGMENTS = 64;

// v in single precision. Rounding keeps the order of values, so boxes
// that meet still meet.
float narrow(double v) noexcept {
  constexpr double top = std::numeric_limits<float>::max();
  if (v > top) return std::numeric_limits<float>::infinity();
  if (v < -top) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);  // NaN stays NaN
}

// Writes into a string that keeps its room from commit to commit.
class reused_string_sink final : public std::streambuf {
 public:
  explicit reused_string_sink(std::string& s) : _s(s) { _s.clear(); }

 protected:
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    _s.append(p, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) _s.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& _s;
};

}  // namespace

PRIV::flat_box PRIV::flat_box::of(const spatial_info& rec) noexcept {
  flat_box b;
  for (std::size_t i = 0; i < 3; ++i) {
    b.lo[i] = rec.empty() ? std::numeric_limits<float>::quiet_NaN() : narrow(rec.lines.front().p0[i]);
    b.hi[i] = rec.empty() ? std::numeric_limits<float>::quiet_NaN() : narrow(rec.lines.front().p1[i]);
  }
  return b;
}

void PRIV::spat_info_append(std::uint64_t id) {
  if (_spat_infos.size() > MAX_RECORDS) {
    std::fprintf(stderr, "spatinfo: resize %zu\n", _spat_infos.size());
    const std::size_t drop = _spat_infos.size() - KEPT_RECORDS;
    _spat_infos.erase(_spat_infos.begin(), _spat_infos.begin() + static_cast<std::ptrdiff_t>(drop));
    _spat_boxes.erase_front(drop);
    _spat_base += drop;
  }
  TULK_INVARIANT(id >= _spat_base);
  while (_spat_infos.size() <= id - _spat_base) {
    _spat_infos.emplace_back();
    _spat_boxes.push_back(flat_box::of(_spat_infos.back()));
  }
  spatial_info& rec = _spat_infos[id - _spat_base];
  rec = spatial_info(id, _lines);
  _spat_boxes.set(id - _spat_base, flat_box::of(rec));
}

void PRIV::do_save(vovoro_model& m, const modifier& mod, const std::string& who) {
  PRIV& p = *m._priv;
  std::array<char, 32> buf;
  const tulk::commit_info info{p.admitted(m), who, tulk::to_timestamp(std::chrono::system_clock::now()),
                               m._last_nid + 1, mod._kind};
  reused_string_sink header(p._header);
  try {
    info.save(header);
  } catch (const std::exception&) {
    throw std::runtime_error("failed to save info");
  }
  const std::string_view name = tulk::to_string_lex(buf, info.id);
  // In a group the record joins the group's transaction; alone it gets a
  // transaction (and a sync) of its own.
  std::optional<tulk::archive::writer>& w = p._writer;
  if (p._grouping && w && w->active()) {
    w->next_stream(name);
  } else {
    try {
      if (w)
        w->restart(name);
      else
        w.emplace(*p._archive, name);
    } catch (const std::exception& e) {
      tulk::report("failed to open file: ", e.what());
    }
  }
  try {
    w->write(p._header);
    tulk::print("saved info");
    for (std::uint64_t off = 0; off < mod._payload.length();) {
      const auto span = mod._payload.map(off);
      w->write({span.data(), span.size()});
      off += span.size();
    }
  } catch (...) {
    // Alone, nothing of the record stays begun; a group ends its own.
    if (!p._grouping) w->abort();
    throw;
  }
  if (!p._grouping && !w->flush()) throw std::runtime_error("failed to close file");
}

vovoro_model::modifier::~modifier() {
  if (_lck.owns_lock()) PRIV::do_discard(_model);
}

vovoro_model::modifier::prepared vovoro_model::modifier::prepare() {
  tulk::print("b4 prepare");
  TULK_INVARIANT(!_lck.owns_lock() && _model._priv->_archive);
  auto sb = tulk::make_streambuf(tulk::mem_file(_payload));
  const bool ok = PRIV::do_prepare2(_model, _kind, *sb, _lck);
  const std::uint64_t c = _model._priv->admitted(_model);
  if (!ok) return {false, c};
  _model._priv->spat_info_append(c);
  _accepted = true;
  return {true, c};
}

vovoro_model::commit_result vovoro_model::modifier::apply(std::string&& who, const tulk::commit_history& history) {
  tulk::print("b4 apply");
  TULK_INVARIANT(_lck.owns_lock() && _accepted);
  TULK_INVARIANT(!who.empty());
  PRIV& p = *_model._priv;
  const std::uint64_t d = history.body_count();
  tulk::print("body_count: ", d);
  // The client lacks commits whose records are gone (older than the kept
  // ones, or than the load): it must catch up first.
  if (d < p._spat_base) return {verdict::retry, 0, 0, p._spat_base, {}};

  const std::uint64_t c = p.admitted(_model);
  const spatial_info& mine = p._spat_infos[c - p._spat_base];
  TULK_INVARIANT(mine.id == c);
  std::optional<spatial_query> query;
  if (mine.num_segments() >= INDEX_FROM_SEGMENTS && c > d + 1) query.emplace(mine);
  const auto my_box = p._spat_boxes.get<PRIV::flat_box>(c - p._spat_base);
  std::uint64_t newest = 0, compared = 0;
  const auto& tail = history.tail();  // newest first
  auto held = tail.begin();
  const std::uint64_t base = p._spat_base;
  bool hard = false;
  // Most unseen commits act elsewhere: their boxes say so first.
  p._spat_boxes.for_each_meeting(my_box, d - base, c - base, [&](std::size_t k) {
    const std::uint64_t i = base + k;
    while (held != tail.end() && *held > i) ++held;
    if (held != tail.end() && *held == i) return true;
    const spatial_info& other = p._spat_infos[k];
    TULK_INVARIANT(other.id == i);
    ++compared;
    const int r = query ? query->check(other) : mine.check(other);
    if (r == 0) return true;
    newest = std::max(newest, i + 1);
    hard = r >= 2;
    return !hard;
  });
  if (hard) {
    tulk::print(1, "hard coll. check count: ", compared);
    tulk::print(newest, 1, 0);
    return {verdict::retry, 0, 0, newest, {}};
  }
  tulk::print(1, "check count: ", compared);

  try {
    PRIV::do_save(_model, *this, who);
  } catch (const std::exception& e) {
    p._group_failed = p._grouping;
    // Not the client's fault and no use retrying: the operator must know.
    std::fprintf(stderr, "failed to store commit %llu of %s: %s\n", static_cast<unsigned long long>(c),
                 _model.path().c_str(), e.what());
    return {verdict::error, 0, 0, newest, e.what()};
  }
  const std::uint32_t nid = _model._last_nid + 1;
  PRIV::do_apply(_model);
  // A group's commits are counted once its transaction is synced.
  if (p._grouping)
    ++p._unstored;
  else
    _model._num_commits.store(static_cast<std::uint32_t>(c + 1), std::memory_order_release);
  _lck.unlock();
  TULK_INVARIANT(nid != 0);
  tulk::print("end apply", newest, ":", c, ":", tulk::node_id(nid));
  return {verdict::ok, nid, c, newest, {}};
}

vovoro_model::commit_result vovoro_model::commit(tulk::delta_type kind, tulk::mem_file payload, std::string who,
                                                 const tulk::commit_history& history) {
  try {
    std::lock_guard store(_priv->_store_mtx);
    if (_priv->_broken) return {verdict::error, 0, 0, 0, PRIV::broken_text};
    modifier mod(*this, kind, std::move(payload));
    const auto p = mod.prepare();
    if (!p.accepted) return {verdict::refused, 0, 0, p.count, {}};
    return mod.apply(std::move(who), history);
  } catch (const std::exception& e) {
    return {verdict::error, 0, 0, 0, e.what()};
  }
}
