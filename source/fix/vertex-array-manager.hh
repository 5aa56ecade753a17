// tulk::gl::vertex_array_manager: the pool of vertex buffers that holds the
// canvas's polylines (one per edge), over a GL function provider.
//
// A polyline of n <= 1024 vertices gets a slot of 2^t vertices (t the size
// tier, at least 2) in a buffer shared by many slots of that tier: 1 MiB
// buffers for tiers up to 5, buffers of 1024 slots above. A longer polyline
// gets a whole buffer of its own (tier 11 = Tiers + 1), sized at upload.
// Released slots go on a free list per tier (one list for whole buffers)
// and are handed out again first; buffers are never freed while running.
//
// Many fresh polylines go up together through stage and flush: the points
// of slots that follow each other in one buffer are gathered into one run
// and sent with one call, as a whole buffer's are with one glBufferData.
//
//   for (each edge) fill(pool.stage(slot, n));   // n vertices, written in place
//   pool.flush();                                // before anything draws them
//
// Slots are named by their index in the Info table; index 0 is a sentinel
// and never handed out, so 0 means "no buffer". Every vertex array knows
// the owner (the caller's key: an edge id) of each of its slots, so a
// picked (vertex array, vertex number) maps back to (owner, vertex index).
//
// Ownership: the pool owns every vertex array it made; destroy_all deletes
// them (context current) and empties the pool. The destructor never calls
// GL; it prints "vao's not deleted" (debug line) when arrays remain.
//
// Errors: the first allocation throws std::runtime_error "failed to
// initialize opengl functions" when the table cannot be bound; GL errors are
// only reported ("create vao", "buffer data"). A tier above Tiers, an
// index that is not a slot, or an upload into a free slot is a broken
// invariant; releasing a free slot again changes nothing.
//
// Threads: the thread whose GL context is current.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/gl-error.hh"
#include "fix/gl-provider.hh"
#include "fix/gl-vertex-array.hh"
#include "fix/gl-vertex.hh"

namespace tulk::gl {

// The size tier of a polyline of n vertices, 1 <= n <= 1024: the smallest t
// with n <= 2^t.
unsigned lookup_tier(std::size_t n);

template <function_provider Funcs, unsigned Tiers, auto PosMember, auto AttrMember>
class vertex_array_manager : protected Funcs {
  using vertex = typename vertex_array_PRIV::member_traits<decltype(PosMember)>::vertex;
  static_assert(Tiers >= 2 && Tiers <= 10, "lookup_tier covers polylines of up to 1024 vertices");

 public:
  static constexpr unsigned whole_buffer = Tiers + 1;
  static constexpr std::size_t max_pooled = std::size_t{1} << Tiers;

  struct Info {
    GLuint vao = 0;
    GLuint vbo = 0;
    GLint first = 0;  // first vertex of the slot in the buffer
    // In use: the slot's tier (whole_buffer for a whole buffer). Free: the
    // index of the next free slot of its kind (0 ends the list). The
    // sentinel's field heads the free list of whole buffers.
    GLuint tier = 0;
  };
  struct TableItem {
    std::vector<GLuint> owners;  // per slot of a pooled buffer
    GLuint owner = 0;            // of a whole buffer
    GLuint tier = 0;
    GLuint vbo = 0;              // the vertex array's buffer
  };

  vertex_array_manager() : _infos(1), _free(1, false) { _items.max_load_factor(1.0f); }
  vertex_array_manager(const vertex_array_manager&) = delete;
  vertex_array_manager& operator=(const vertex_array_manager&) = delete;
  ~vertex_array_manager() {
    if (!_arrays.empty()) print("vao's not deleted");
  }

  // A slot of 2^tier vertices for owner.
  unsigned alloc_small(unsigned tier, unsigned owner) {
    TULK_INVARIANT(tier<=Tiers);
    ensure_functions();
    auto& t = _tiers[tier];
    if (t.free_head) {
      const auto i = t.free_head;
      auto& slot = _infos[i];
      t.free_head = slot.tier;
      slot.tier = tier;
      _free[i] = false;
      _items.at(slot.vao).owners[static_cast<std::size_t>(slot.first) >> tier] = owner;
      return i;
    }
    const std::uint64_t size = std::uint64_t{1} << tier;
    if (t.used + size > t.capacity) open_pooled(tier);
    const auto first = t.used;
    _infos.push_back({t.current->name(), t.current->buffer(), static_cast<GLint>(first), tier});
    _free.push_back(false);
    t.used += size;
    _items.at(t.current->name()).owners[first >> tier] = owner;
    return static_cast<unsigned>(_infos.size() - 1);
  }

  // A whole buffer for owner.
  unsigned alloc_big(unsigned owner) {
    ensure_functions();
    if (const auto i = _infos[0].tier) {
      auto& slot = _infos[i];
      _infos[0].tier = slot.tier;
      slot.tier = whole_buffer;
      _free[i] = false;
      _items.at(slot.vao).owner = owner;
      return i;
    }
    auto& va = new_array();
    _infos.push_back({va.name(), va.buffer(), 0, whole_buffer});
    _free.push_back(false);
    _items.emplace(va.name(), TableItem{{}, owner, whole_buffer, va.buffer()});
    return static_cast<unsigned>(_infos.size() - 1);
  }

  // The slot for a polyline of n vertices: pooled up to max_pooled.
  unsigned alloc_polyline(std::size_t n, unsigned owner) {
    if (n >= 1 && n <= max_pooled) return alloc_small(std::max(lookup_tier(n), 2u), owner);
    return alloc_big(owner);
  }

  // Returns a slot to its free list; its names, first vertex and previous
  // owner stay until it is handed out again. A slot already free stays as
  // it is (a second release must not put it on the list twice).
  void release(unsigned index) {
    TULK_INVARIANT(index > 0 && index < _infos.size());
    if (_free[index]) return;
    _free[index] = true;
    auto& slot = _infos[index];
    GLuint& head = slot.tier < whole_buffer ? _tiers[slot.tier].free_head : _infos[0].tier;
    slot.tier = head;
    head = index;
  }

  // Uploads a polyline into its slot: in place for a pooled slot (at most
  // 2^tier vertices), as the new storage of a whole buffer.
  void upload(unsigned index, std::span<const vertex> points) {
    TULK_INVARIANT(index > 0 && index < _infos.size());
    TULK_INVARIANT(!_free[index]);
    const auto& slot = _infos[index];
    this->glBindBuffer(GL_ARRAY_BUFFER, slot.vbo);
    const auto bytes = static_cast<GLsizeiptr>(points.size_bytes());
    if (slot.tier < whole_buffer) {
      TULK_INVARIANT(points.size() <= (std::size_t{1} << slot.tier));
      this->glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(slot.first) * GLintptr{sizeof(vertex)}, bytes,
                            points.data());
    } else {
      this->glBufferData(GL_ARRAY_BUFFER, bytes, points.data(), GL_STATIC_DRAW);
    }
    check_error(this->glGetError(), "buffer data");
  }

  // Room for the n points of slot index in the pending uploads, valid
  // until the next stage or flush. A pooled slot right after the last one
  // staged in its buffer joins that run (the unused tail of the slot
  // before it goes up with it); any other starts a run of its own.
  std::span<vertex> stage(unsigned index, std::size_t n) {
    TULK_INVARIANT(index > 0 && index < _infos.size());
    TULK_INVARIANT(!_free[index]);
    const auto& slot = _infos[index];
    if (slot.tier >= whole_buffer) {
      _runs.push_back({slot.vbo, -1, slot.first, std::vector<vertex>(n)});
      return _runs.back().points;
    }
    TULK_INVARIANT(n <= (std::size_t{1} << slot.tier));
    const auto open = _open_runs.find(slot.vbo);
    if (open != _open_runs.end()) {
      auto& run = _runs[open->second];
      if (slot.first == run.last + (GLint{1} << slot.tier)) {
        run.last = slot.first;
        const auto at = static_cast<std::size_t>(slot.first - run.first);
        run.points.resize(at + n);
        return std::span<vertex>(run.points).subspan(at);
      }
    }
    _open_runs[slot.vbo] = _runs.size();
    _runs.push_back({slot.vbo, slot.first, slot.first, std::vector<vertex>(n)});
    return _runs.back().points;
  }

  // Sends what stage gathered, one call per run.
  void flush() {
    for (const auto& run : _runs) {
      this->glBindBuffer(GL_ARRAY_BUFFER, run.vbo);
      const auto bytes = static_cast<GLsizeiptr>(run.points.size() * sizeof(vertex));
      if (run.first < 0)
        this->glBufferData(GL_ARRAY_BUFFER, bytes, run.points.data(), GL_STATIC_DRAW);
      else
        this->glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(run.first) * GLintptr{sizeof(vertex)}, bytes,
                              run.points.data());
    }
    if (!_runs.empty()) check_error(this->glGetError(), "buffer data");
    _runs.clear();
    _open_runs.clear();
  }

  const Info& info(unsigned index) const {
    TULK_INVARIANT(index < _infos.size());
    return _infos[index];
  }
  const std::vector<Info>& infos() const noexcept { return _infos; }
  const std::unordered_map<GLuint, TableItem>& items() const noexcept { return _items; }
  const std::forward_list<std::unique_ptr<VertexArray<Funcs>>>& arrays() const noexcept { return _arrays; }

  // The owner of vertex n of vertex array vao and the vertex's index in the
  // owner's polyline; nothing for a vertex array not made here.
  std::optional<std::pair<unsigned, unsigned>> owner_of(GLuint vao, unsigned n) const {
    auto it = _items.find(vao);
    if (it == _items.end()) return std::nullopt;
    const auto& item = it->second;
    if (item.tier >= whole_buffer) return std::pair{static_cast<unsigned>(item.owner), n};
    const auto block = static_cast<std::size_t>(n) >> item.tier;
    if (block >= item.owners.size()) return std::nullopt;
    return std::pair{static_cast<unsigned>(item.owners[block]), n & ((1u << item.tier) - 1)};
  }

  // The buffer of vertex array vao; 0 for a vertex array not made here.
  GLuint buffer_of(GLuint vao) const {
    const auto it = _items.find(vao);
    return it == _items.end() ? 0 : it->second.vbo;
  }

  // Deletes every vertex array (newest first) and empties the pool; runs
  // with the context current, in the owner's GL teardown.
  void destroy_all() noexcept {
    while (!_arrays.empty()) {
      _arrays.front()->destroy();
      _arrays.pop_front();
    }
    _infos.assign(1, Info{});
    _free.assign(1, false);
    _tiers = {};
    _items.clear();
    _runs.clear();
    _open_runs.clear();
  }

 private:
  struct Tier {
    GLuint free_head = 0;
    std::uint64_t used = 0;
    std::uint64_t capacity = 0;  // in vertices
    VertexArray<Funcs>* current = nullptr;
  };

  void ensure_functions() {
    if (_functions_ready) return;
    init_functions<Funcs>(*this);
    _functions_ready = true;
  }

  // The array joins the list before its names are made, so a failure
  // leaves them to destroy_all.
  VertexArray<Funcs>& new_array() {
    _arrays.push_front(std::make_unique<VertexArray<Funcs>>());
    auto& va = *_arrays.front();
    va.create(PosMember, AttrMember);
    return va;
  }

  void open_pooled(unsigned tier) {
    const std::uint64_t size = std::uint64_t{1} << tier;
    const std::uint64_t slot_count = (std::uint64_t{16384} << tier) < 1048576 ? (65536 >> tier) : 1024;
    auto& va = new_array();
    this->glBindBuffer(GL_ARRAY_BUFFER, va.buffer());
    this->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(slot_count * size * sizeof(vertex)), nullptr,
                       GL_STATIC_DRAW);
    check_error(this->glGetError(), "create vao");
    auto& t = _tiers[tier];
    t.used = 0;
    t.capacity = slot_count * size;
    t.current = &va;
    _items.emplace(va.name(), TableItem{std::vector<GLuint>(slot_count, 0), 0, tier, va.buffer()});
  }

  // Pending uploads: adjacent pooled slots of one buffer (first < 0: a
  // whole buffer's new storage); last is the newest slot's first vertex.
  struct run {
    GLuint vbo;
    GLint first;
    GLint last;
    std::vector<vertex> points;
  };

  std::vector<Info> _infos;
  std::vector<bool> _free;  // per slot: on a free list
  std::vector<run> _runs;
  std::unordered_map<GLuint, std::size_t> _open_runs;  // buffer -> its newest run
  std::array<Tier, Tiers + 1> _tiers{};
  std::forward_list<std::unique_ptr<VertexArray<Funcs>>> _arrays;
  std::unordered_map<GLuint, TableItem> _items;
  bool _functions_ready = false;
};

// The canvas's pool: tiers up to 10 (1024 vertices), canvas_vertex records.
template <function_provider Funcs>
using canvas_vertex_pool = vertex_array_manager<Funcs, 10, &canvas_vertex::first, &canvas_vertex::second>;

}  // namespace tulk::gl
