/*
 * Keeps named byte streams in one LMDB database, cut into chunks. A chunk's key is the stream
 * name, a 0xff separator and the chunk's byte offset; its value is a flag byte, 0xff when another
 * chunk follows and 0x00 on the last, then the data. The writer puts chunks as its buffer fills
 * and publishes them with the commit in flush(). The reader walks the chunks inside a read
 * transaction and hands out windows into LMDB's map, bridging chunk borders through a small copy;
 * reader_streambuf() wraps the same reader state. The scanner looks up one-chunk streams cheaply
 * in key order.
 */
#include "corelib/archive.hh"

#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "corelib/print.hh"
#include "corelib/streambuf-impl.hh"

namespace tulk {

namespace {

// The room a chunk lookup must leave for the separator and the offset.
constexpr std::size_t GAP_SIZE = 256;
constexpr std::uint64_t WINDOW_LOW = 128;  // refill once fewer bytes are unread
constexpr std::uint64_t GAP_TAKE = 127;    // bytes of the next chunk a gap window offers

[[noreturn]] void lmdb_fail(const char* what, int rc) {
  if (rc == MDB_MAP_FULL) report(what, rc, " (the archive is full: its map size is reached)");
  report(what, rc);
}

void check_name(std::string_view name) {
  if (name.size() > archive::MAX_NAME)
    report("archive stream name too long: ", name.size(), " bytes (at most ", archive::MAX_NAME, ")");
}

// Printable form of a stream name for error messages.
std::string shown_name(const char* name, std::size_t len) {
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Appends the separator and the LEB128 offset to the name in key; returns
// the key length.
std::size_t make_key(char* key, std::size_t name_len, std::uint64_t off) {
  // Room for the separator and the offset bytes is required. Offset 300 after the name "abc" gives
  // 61 62 63 ff ac 02, so length 6. The low seven bits come first, so later chunks need not sort
  // by offset and are found by exact key; offset 0 is a single zero byte and sorts first.
  std::size_t siz = archive::KEY_SIZE - name_len;
  TULK_INVARIANT(8 < siz);
  char* p = key + name_len;
  *p++ = '\xff';
  do {
    unsigned char b = off & 0x7f;
    off >>= 7;
    if (off) b |= 0x80;
    *p++ = static_cast<char>(b);
  } while (off);
  return static_cast<std::size_t>(p - key);
}

[[noreturn]] void corrupt_chunk(const char* what, std::uint64_t off, const char* name, std::size_t name_len) {
  report("corrupt archive chunk: ", what, " at offset ", off, " of stream \"", shown_name(name, name_len), "\"");
}

// The checks every chunk read passes: its size and flag byte.
void check_chunk(const MDB_val& v, std::uint64_t off, const char* name, std::size_t name_len) {
  const char* d = static_cast<const char*>(v.mv_data);
  // A first chunk may hold its flag byte alone, which is an empty stream; a later chunk must carry
  // data. This test also comes first because d[0] is read next.
  if (v.mv_size <= (off == 0 ? 0u : 1u)) corrupt_chunk("empty chunk", off, name, name_len);
  if (d[0] != '\x00' && d[0] != '\xff') corrupt_chunk("bad flag byte", off, name, name_len);
  // The next chunk's offset is worked out from this one's size, so a chunk with a successor must
  // be exactly full.
  if (d[0] == '\xff' && v.mv_size != archive::CHUNK_SIZE)
    corrupt_chunk("full chunk of the wrong size", off, name, name_len);
  if (v.mv_size > archive::CHUNK_SIZE) corrupt_chunk("oversized chunk", off, name, name_len);
}

}  // namespace

class archive::PRIV {
 public:
  PRIV(const char* path, bool read_only, std::uint64_t map_size) {
    int rc = mdb_env_create(&_env);
    if (rc) lmdb_fail("error env_create: ", rc);
    struct close_on_throw {
      MDB_env*& env;
      bool armed = true;
      ~close_on_throw() {
        if (armed) mdb_env_close(env);
      }
    } guard{_env};
    rc = mdb_env_set_mapsize(_env, map_size);
    if (rc) lmdb_fail("error env_set_mapsize: ", rc);
    // The path names the file itself, not a folder, and read transactions belong to their objects
    // instead of to threads, so one thread can hold several readers at once.
    unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (read_only ? MDB_RDONLY : 0);
    rc = mdb_env_open(_env, path, flags, 0640);
    if (rc) lmdb_fail("error env_open: ", rc);
    check_file_size();
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(_env, nullptr, MDB_RDONLY, &txn);
    if (rc) lmdb_fail("error txn_begin: ", rc);
    {
      std::lock_guard lock(_dbi_mutex);
      rc = mdb_dbi_open(txn, nullptr, 0, &_dbi);
      if (rc) {
        mdb_txn_abort(txn);
        lmdb_fail("error dbi_open: ", rc);
      }
      rc = mdb_txn_commit(txn);
      if (rc) lmdb_fail("error dbi_open commit: ", rc);
    }
    guard.armed = false;
  }
  ~PRIV() { mdb_env_close(_env); }
  PRIV(const PRIV&) = delete;
  PRIV& operator=(const PRIV&) = delete;

  MDB_env* env() const noexcept { return _env; }
  MDB_dbi dbi() const noexcept { return _dbi; }

 private:
  // A file shorter than its last page (cut off by a copy or a full disk)
  // would fault when that page is read from the map: refused as corrupted.
  void check_file_size() const {
    MDB_envinfo info{};
    MDB_stat st{};
    mdb_filehandle_t fd = -1;
    int rc = mdb_env_info(_env, &info);
    if (!rc) rc = mdb_env_stat(_env, &st);
    if (!rc) rc = mdb_env_get_fd(_env, &fd);
    if (rc) lmdb_fail("error env_info: ", rc);
    struct stat sb {};
    if (fstat(fd, &sb) != 0) lmdb_fail("error env_info: ", errno);
    // Page numbers start at 0: a last page of 9 with 4096-byte pages needs (9 + 1) * 4096 = 40960
    // bytes.
    const std::uint64_t needed = (std::uint64_t{info.me_last_pgno} + 1) * st.ms_psize;
    if (static_cast<std::uint64_t>(sb.st_size) < needed) lmdb_fail("error env_open: ", MDB_CORRUPTED);
  }

 public:

  class ArchiveIn;

 private:
  MDB_env* _env = nullptr;
  MDB_dbi _dbi = 0;
  std::mutex _dbi_mutex;
};

// ---------------------------------------------------------------- archive

archive::archive(const char* path, bool read_only, std::uint64_t map_size)
    : _priv(std::make_shared<PRIV>(path, read_only, map_size)) {}

// Mode 0 syncs fully at commit, mode 1 leaves out the sync of the meta page, and any other value
// leaves out both. Unwanted flags are cleared before wanted ones are set, so the result does not
// depend on the earlier mode.
void archive::begin_buffered(unsigned mode) const {
  const unsigned both = MDB_NOSYNC | MDB_NOMETASYNC;
  const unsigned on = mode == 0 ? 0 : mode == 1 ? MDB_NOMETASYNC : both;
  int rc = 0;
  if (both & ~on) rc = mdb_env_set_flags(_priv->env(), both & ~on, 0);
  if (!rc && on) rc = mdb_env_set_flags(_priv->env(), on, 1);
  if (rc) lmdb_fail("failed to env_set_flags: ", rc);
}

// The flags are cleared first, then a forced sync writes out what buffered commits left unsynced.
// A failed flag change throws, while a failed sync is printed and returned as false.
bool archive::end_buffered() const {
  int rc = mdb_env_set_flags(_priv->env(), MDB_NOSYNC | MDB_NOMETASYNC, 0);
  if (rc) lmdb_fail("failed to env_set_flags: ", rc);
  rc = mdb_env_sync(_priv->env(), 1);
  if (rc) {
    print("failed to env_sync: ", rc);
    return false;
  }
  return true;
}

unsigned archive::env_flags() const {
  unsigned flags = 0;
  mdb_env_get_flags(_priv->env(), &flags);
  return flags;
}

// ---------------------------------------------------------------- writer

archive::writer::writer(std::shared_ptr<PRIV> state, std::string_view name)
    : _w(std::make_unique_for_overwrite<Impl>()) {
  _w->state = std::move(state);
  restart(name);
}

// Opens a new write transaction, so an earlier one must have ended through flush() or abort().
// LMDB allows one write transaction at a time, and beginning a second waits until the first ends.
void archive::writer::restart(std::string_view name) {
  TULK_INVARIANT(!_w->txn);
  check_name(name);
  Impl& w = *_w;
  w.used = 1;
  w.offset = 0;
  int rc = mdb_txn_begin(w.state->env(), nullptr, 0, &w.txn);
  if (rc) lmdb_fail("error txn_begin: ", rc);
  rc = mdb_cursor_open(w.txn, w.state->dbi(), &w.cursor);
  if (rc) {
    // Nothing stays begun (nor would a failed constructor's destructor run).
    mdb_txn_abort(std::exchange(w.txn, nullptr));
    lmdb_fail("error cursor_open: ", rc);
  }
  std::memcpy(w.key, name.data(), name.size());
  w.name_len = name.size();
}

archive::writer::~writer() {
  // Without a successful flush nothing of the stream stays.
  if (_w) abort();
}

void archive::writer::abort() noexcept {
  if (_w->txn) mdb_txn_abort(std::exchange(_w->txn, nullptr));
  _w->cursor = nullptr;  // freed with its write transaction
}

archive::writer::writer(writer&&) noexcept = default;

// Stores value_len bytes of buf under the current offset. MDB_NOOVERWRITE makes an existing key an
// error, so a chunk already stored is not replaced.
void archive::writer::put(std::size_t value_len) {
  Impl& w = *_w;
  TULK_INVARIANT(w.txn);
  MDB_val key{make_key(w.key, w.name_len, w.offset), w.key};
  MDB_val value{value_len, w.buf};
  int rc = mdb_cursor_put(w.cursor, &key, &value, MDB_NOOVERWRITE);
  if (rc) lmdb_fail("error cursor_put: ", rc);
}

// Stores one full chunk and moves what lies beyond it to the front. With ten bytes past the chunk,
// used falls from CHUNK_SIZE + 10 to 11, the flag byte and those ten. put() must run before offset
// changes, since the key is built from it.
void archive::writer::do_commit() {
  Impl& w = *_w;
  w.buf[0] = '\xff';
  put(CHUNK_SIZE);
  w.used -= CHUNK_DATA;
  w.offset += CHUNK_DATA;
  std::memmove(w.buf + 1, w.buf + CHUNK_SIZE, w.used - 1);
}

bool archive::writer::flush() {
  Impl& w = *_w;
  w.buf[0] = '\x00';
  put(w.used);
  w.offset += w.used - 1;
  w.used = 1;
  // LMDB frees the transaction even when the commit fails, so the pointer is cleared beforehand
  // and the destructor has nothing to abort.
  int rc = mdb_txn_commit(std::exchange(w.txn, nullptr));
  w.cursor = nullptr;  // freed with its write transaction
  if (rc) print("failed to txn_commit: ", rc);
  return rc == 0;
}

// Ends the current stream and starts another in the same transaction, so all of them become
// visible together at flush(). The name is checked first, which leaves the current stream
// untouched when it is refused.
void archive::writer::next_stream(std::string_view name) {
  check_name(name);
  Impl& w = *_w;
  w.buf[0] = '\x00';
  put(w.used);
  w.used = 1;
  w.offset = 0;
  std::memcpy(w.key, name.data(), name.size());
  w.name_len = name.size();
}

void archive::writer::write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = buffer();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

// ---------------------------------------------------------------- reader

struct archive::reader::Impl {
  // The window: the part of the stream ready to read.
  const char* win = nullptr;
  std::uint64_t _idx = 0;
  std::uint64_t _siz = 0;
  std::shared_ptr<PRIV> state;
  // Stays open for the reader's whole life, because win and _data may point into LMDB's map and
  // that memory is valid just while the transaction lasts.
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  char key[KEY_SIZE];
  std::size_t name_len = 0;
  // The current chunk, flag byte first, in LMDB's map.
  const char* _data = nullptr;
  std::uint64_t _data_len = 0;
  std::uint64_t _data_off = 0;  // stream offset of its first data byte
  std::uint64_t _cur_off = 0;   // stream offset of the window's first byte
  // The unread end of one chunk and the start of the next.
  char gap[GAP_SIZE];
  std::uint64_t _gap_len = 0;
  bool found = false;

  Impl(std::shared_ptr<PRIV> st, std::string_view name) : state(std::move(st)) {
    check_name(name);
    try {
      int rc = mdb_txn_begin(state->env(), nullptr, MDB_RDONLY, &txn);
      if (rc) lmdb_fail("error txn_begin: ", rc);
      rc = mdb_cursor_open(txn, state->dbi(), &cursor);
      if (rc) lmdb_fail("error cursor_open: ", rc);
      std::memcpy(key, name.data(), name.size());
      name_len = name.size();
      found = lookup(0);
    } catch (...) {
      // The destructor does not run for a reader that failed to construct.
      release();
      throw;
    }
    if (found) direct_window(0);
  }
  ~Impl() { release(); }
  void release() noexcept {
    // Unlike the writer's, a cursor of a read transaction is not freed with it and needs its own
    // close.
    if (cursor) mdb_cursor_close(std::exchange(cursor, nullptr));
    if (txn) mdb_txn_abort(std::exchange(txn, nullptr));
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::uint64_t position() const noexcept { return _cur_off + _idx; }
  bool last_chunk() const noexcept { return _data[0] == '\x00'; }

  // Finds the chunk at stream offset off; false only when chunk 0 is absent.
  bool lookup(std::uint64_t off) {
    TULK_INVARIANT(!_data || _data[0]);  // nothing follows a last chunk
    MDB_val k{make_key(key, name_len, off), key};
    MDB_val v{0, nullptr};
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY);
    // No first chunk means no such stream; a later one missing is damage, as the chunk before it
    // promised a successor.
    if (rc == MDB_NOTFOUND && off == 0) return false;
    if (rc == MDB_NOTFOUND)
      report("error cursor_get: ", rc, " (archive chunk missing at offset ", off, " of stream \"",
             shown_name(key, name_len), "\")");
    if (rc) lmdb_fail("error cursor_get: ", rc);
    check_chunk(v, off, key, name_len);
    _data = static_cast<const char*>(v.mv_data);
    _data_len = v.mv_size;
    _data_off = off;
    return true;
  }

  void direct_window(std::uint64_t idx) noexcept {
    win = _data + 1;
    _idx = idx;
    _siz = _data_len - 1;
    _cur_off = _data_off;
  }

  // The next window, once fewer than 128 bytes of this one are unread.
  void do_buffer() {
    TULK_INVARIANT(_siz - _idx < WINDOW_LOW);
    const std::uint64_t p = position();
    // True in a gap window only, which begins before the newly loaded chunk. If its unread part
    // still starts before that chunk, the chunk was short and the gap already holds all of it, so
    // nothing is loaded.
    if (_cur_off < _data_off) {
      // In the gap: its rest until the new chunk's data is reached.
      if (p >= _data_off) direct_window(p - _data_off);
      return;
    }
    if (last_chunk()) return;  // the window keeps what is unread
    // Bridges the border so that the reader sees the bytes in one piece. With 100 unread bytes and
    // a long next chunk, the gap holds 100 + 127 = 227; once 150 of them are read, the branch
    // above continues in the new chunk at 150 - 100 = 50. The copy comes straight from the map, as
    // the gap case has already returned.
    const std::uint64_t r = _siz - _idx;
    std::memcpy(gap, win + _idx, r);
    // The flag byte is not part of the stream, hence the - 1. The result can be ignored: false is
    // possible at offset 0 alone.
    lookup(_data_off + _data_len - 1);
    if (r == 0) {
      direct_window(0);
      return;
    }
    const std::uint64_t m = std::min(GAP_TAKE, _data_len - 1);
    std::memcpy(gap + r, _data + 1, m);
    _gap_len = r + m;
    win = gap;
    _idx = 0;
    _siz = _gap_len;
    _cur_off = p;
  }
};

archive::reader::reader(std::shared_ptr<PRIV> state, std::string_view name)
    : _r(std::make_unique<Impl>(std::move(state), name)) {}
archive::reader::~reader() = default;
archive::reader::reader(reader&&) noexcept = default;

bool archive::reader::exists() const noexcept { return _r->found; }

std::span<const char> archive::reader::window() const noexcept {
  if (!_r->found) return {};
  return {_r->win + _r->_idx, _r->_siz - _r->_idx};
}

void archive::reader::advance(std::size_t n) noexcept {
  TULK_INVARIANT(n <= _r->_siz - _r->_idx);
  _r->_idx += n;
}

std::span<const char> archive::reader::do_buffer() {
  if (_r->found) _r->do_buffer();
  return window();
}

std::uint64_t archive::reader::position() const noexcept { return _r->position(); }

// ---------------------------------------------------------------- stream buffer

// The mapping source over one stream: hands out the window's unread bytes.
class archive::PRIV::ArchiveIn {
 public:
  static constexpr bool mapping = true;

  explicit ArchiveIn(std::unique_ptr<reader::Impl> r) noexcept : _file(std::move(r)) {}

  std::span<const char> map(std::error_code&) {
    reader::Impl& r = *_file;
    try {
      if (r._siz - r._idx < WINDOW_LOW) r.do_buffer();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      throw;
    }
    std::span<const char> s{r.win + r._idx, r._siz - r._idx};
    // The whole span counts as read at once; unmap() gives back what the caller left. After a span
    // of 200 bytes with 150 used, unmap(50) moves _idx back to the first unused byte.
    r._idx = r._siz;
    if (s.empty()) _eof = true;
    return s;
  }
  void unmap(std::size_t n) noexcept { _file->_idx -= n; }
  std::int64_t position(std::error_code&) const noexcept {
    return static_cast<std::int64_t>(_file->position());
  }
  std::int64_t seek(std::int64_t, int, std::error_code& ec) noexcept {
    ec = errno_code(EINVAL);
    return -1;
  }
  std::streamsize available() const noexcept { return _eof ? -1 : STREAMBUF_AHEAD; }
  void close(std::error_code&) {
    TULK_INVARIANT(_file);
    _file.reset();
  }

 private:
  std::unique_ptr<reader::Impl> _file;
  bool _eof = false;
};

std::unique_ptr<Streambuf> archive::reader_streambuf(std::string_view name) const {
  auto r = std::make_unique<reader::Impl>(_priv, name);
  if (!r->found) return nullptr;
  return std::make_unique<Streambuf_Input<PRIV::ArchiveIn>>(std::move(r));
}

// ---------------------------------------------------------------- scanner

struct archive::scanner::Impl {
  std::shared_ptr<PRIV> state;
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  bool positioned = false;  // the cursor stands on the last stream found
  std::span<const char> bytes;
  char key[KEY_SIZE];

  explicit Impl(std::shared_ptr<PRIV> st) : state(std::move(st)) {
    // One read transaction serves the whole scan, so every find() sees the same state of the
    // archive.
    int rc = mdb_txn_begin(state->env(), nullptr, MDB_RDONLY, &txn);
    if (rc) lmdb_fail("error txn_begin: ", rc);
    rc = mdb_cursor_open(txn, state->dbi(), &cursor);
    if (rc) {
      mdb_txn_abort(std::exchange(txn, nullptr));
      lmdb_fail("error cursor_open: ", rc);
    }
  }
  ~Impl() {
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

archive::scanner::scanner(const archive& a) : _s(std::make_unique<Impl>(a.state())) {}
archive::scanner::~scanner() = default;

archive::scanner::found archive::scanner::find(std::string_view name) {
  check_name(name);
  Impl& s = *_s;
  s.bytes = {};
  std::memcpy(s.key, name.data(), name.size());
  const std::size_t len = make_key(s.key, name.size(), 0);
  MDB_val k{0, nullptr}, v{0, nullptr};
  bool hit = false;
  // Tries the following key first: asked for one-chunk streams in key order, a lookup is then a
  // single step. After a chunked stream the next key is another of its chunks, so the full search
  // below runs instead.
  if (s.positioned) {
    const int rc = mdb_cursor_get(s.cursor, &k, &v, MDB_NEXT);
    if (rc && rc != MDB_NOTFOUND) lmdb_fail("error cursor_get: ", rc);
    hit = rc == 0 && k.mv_size == len && std::memcmp(k.mv_data, s.key, len) == 0;
  }
  if (!hit) {
    k = {len, s.key};
    const int rc = mdb_cursor_get(s.cursor, &k, &v, MDB_SET_KEY);
    s.positioned = rc == 0;
    if (rc == MDB_NOTFOUND) return found::none;
    if (rc) lmdb_fail("error cursor_get: ", rc);
  }
  check_chunk(v, 0, s.key, name.size());
  const char* d = static_cast<const char*>(v.mv_data);
  if (d[0] != '\x00') return found::chunked;
  // Points into LMDB's map, so it must not outlive the scanner, whose transaction keeps that
  // memory valid.
  s.bytes = {d + 1, v.mv_size - 1};
  return found::whole;
}

std::span<const char> archive::scanner::bytes() const noexcept { return _s->bytes; }

std::optional<std::string> archive::first_stream_from(std::string_view from) const {
  check_name(from);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(_priv->env(), nullptr, MDB_RDONLY, &txn);
  if (rc) lmdb_fail("error txn_begin: ", rc);
  struct abort_on_exit {
    MDB_txn* txn;
    ~abort_on_exit() { mdb_txn_abort(txn); }
  } guard{txn};
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(txn, _priv->dbi(), &cursor);
  if (rc) lmdb_fail("error cursor_open: ", rc);
  MDB_val k{from.size(), const_cast<char*>(from.data())};
  MDB_val v{0, nullptr};
  // LMDB refuses empty keys: an empty `from` starts at the first key.
  rc = mdb_cursor_get(cursor, &k, &v, from.empty() ? MDB_FIRST : MDB_SET_RANGE);
  mdb_cursor_close(cursor);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc) lmdb_fail("error cursor_get: ", rc);
  std::string_view key(static_cast<const char*>(k.mv_data), k.mv_size);
  // Cuts the key at the separator: "abc" ff 00 gives "abc". The string is copied before the guard
  // ends the transaction and the key's memory with it.
  return std::string(key.substr(0, key.find('\xff')));
}

}  // namespace tulk
