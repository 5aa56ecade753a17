// Named byte streams of any length in one LMDB file.
//
// A stream is written once, in one write transaction, as chunks of 65519
// bytes: the key is the name, the byte 0xFF and the LEB128 stream offset of
// the chunk; the value is a flag byte (0xFF: a full chunk, another follows;
// 0x00: the last chunk) and the data. A stream of length 0 is one last chunk
// without data. Names are at most 503 bytes, so a key never exceeds 512.
//
// Reading hands out the stored bytes without copying them: the stream
// buffer's get area points into LMDB's memory map, except for the up to 254
// bytes of a window that crosses a chunk boundary.
//
// Ownership: an archive, its copies and every writer and reader made from it
// share one state; the LMDB environment closes when the last of them goes.
// Open a file once per process (LMDB forbids a second open of the same file
// in one process) and share that archive.
//
// Threads: a writer or reader is used by one thread at a time. A writer holds
// LMDB's write transaction from construction (or restart()) to flush(),
// abort() or destruction: writers on other threads wait for it, and it must
// end on the thread that began it; a thread holding a writer's transaction
// must not begin another. Readers may
// move between threads (MDB_NOTLS); each sees the store as it was when it
// began.
//
// Errors: LMDB failures throw std::runtime_error made of a short prefix
// ("error cursor_put: " ...) and LMDB's code in decimal. Damaged chunks throw
// std::runtime_error "corrupt archive chunk ...", so one bad file fails on its
// own. Misuse by the caller stops the program (TULK_INVARIANT).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corelib/invariant.hh"

struct MDB_txn;
struct MDB_cursor;

namespace tulk {

class Streambuf;

class archive {
 public:
  static constexpr std::size_t CHUNK_SIZE = 65520;  // flag byte and data of one chunk
  static constexpr std::size_t CHUNK_DATA = CHUNK_SIZE - 1;
  static constexpr std::size_t CHUNK_ROOM = 128;  // lets callers append small items past a chunk
  static constexpr std::size_t MAX_NAME = 503;
  static constexpr std::size_t KEY_SIZE = 512;
  // The map is reserved address space, not disk: large enough that a
  // repository never fills it on 64-bit systems.
  static constexpr std::uint64_t DEFAULT_MAP_SIZE =
      sizeof(void*) >= 8 ? std::uint64_t{256} << 30 : std::uint64_t{0x7d000000};

  class PRIV;
  class writer;
  class reader;
  class scanner;

  // Opens or creates the store at path (the data file itself; the lock file
  // is path + "-lock"). map_size bounds the file; a smaller one is for tests
  // and tuning. Throws std::runtime_error.
  archive(const char* path, bool read_only, std::uint64_t map_size = DEFAULT_MAP_SIZE);

  const std::shared_ptr<PRIV>& state() const noexcept { return _priv; }

  // Relaxes syncing for bulk writes: 0 full syncing, 1 no meta-page sync,
  // 2 or more no sync at all. Throws on failure.
  void begin_buffered(unsigned mode) const;
  // Restores full syncing and syncs once; false (and a debug line) when the
  // sync failed.
  bool end_buffered() const;
  // The LMDB environment flags (MDB_NOSYNC, MDB_NOMETASYNC, ...).
  unsigned env_flags() const;

  // A stream buffer over the stream, or null when there is none by that
  // name. Throws for a name longer than MAX_NAME.
  std::unique_ptr<Streambuf> reader_streambuf(std::string_view name) const;

  // The name of the first stream whose keys come at or after `from` in the
  // store's byte order, or nothing when no key does. Lets a caller that
  // names its streams in order find one beyond a missing name. A name that
  // holds the byte 0xFF is returned up to it.
  std::optional<std::string> first_stream_from(std::string_view from) const;

 private:
  std::shared_ptr<PRIV> _priv;
};

// Writes one stream: take buffer(), copy up to its size, commit() what was
// copied; repeat; then flush(), where false means the stream was not stored.
// A writer destroyed without a successful flush leaves nothing in the store.
// An existing name fails with "error cursor_put: -30799" (MDB_KEYEXIST) at
// the first stored chunk and leaves the old stream unchanged.
class archive::writer {
 public:
  // Throws for a name longer than MAX_NAME and on LMDB failures.
  writer(std::shared_ptr<PRIV> state, std::string_view name);
  writer(const archive& a, std::string_view name) : writer(a.state(), name) {}
  ~writer();
  writer(writer&&) noexcept;
  writer& operator=(writer&&) = delete;
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // The free room after the bytes already buffered.
  std::span<char> buffer() noexcept {
    std::uint64_t i = _w->used;
    TULK_INVARIANT(i > 0 && i <= CHUNK_SIZE);
    return {_w->buf + i, CHUNK_SIZE + CHUNK_ROOM - i};
  }
  // Declares k bytes of buffer() written; stores a full chunk once there is
  // more than one.
  void commit(std::size_t k) {
    std::uint64_t i = _w->used += k;
    TULK_INVARIANT(i <= CHUNK_SIZE + CHUNK_ROOM);
    if (i > CHUNK_SIZE) do_commit();
  }
  // Stores one full chunk and keeps the bytes beyond it.
  void do_commit();
  // Stores the last chunk and commits the transaction.
  bool flush();
  // Stores the last chunk and begins the stream by that name in the same
  // transaction: flush() then stores every stream begun, or none (group
  // commit). Throws as the constructor does and on LMDB failures.
  void next_stream(std::string_view name);
  // Copies bytes through buffer() and commit().
  void write(std::string_view bytes);

  // A writer kept for the next transaction: its buffer serves again.
  // True between the start of a transaction and flush() or abort().
  bool active() const noexcept { return _w->txn != nullptr; }
  // Begins a new transaction and the stream by that name; the writer must
  // not be active. Throws as the constructor does.
  void restart(std::string_view name);
  // Ends the transaction, if active, storing nothing of it.
  void abort() noexcept;

  struct Impl {
    std::uint64_t used = 1;  // bytes of buf in use, the flag byte included
    std::uint64_t offset = 0;  // stream offset of the chunk being filled
    char buf[CHUNK_SIZE + CHUNK_ROOM];
    std::shared_ptr<PRIV> state;
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    char key[KEY_SIZE];
    std::size_t name_len = 0;
  };

 private:
  void put(std::size_t value_len);
  std::unique_ptr<Impl> _w;
};

// Walks one stream window by window, without a stream buffer around it. The
// window is the part of the stream ready to read at position(); do_buffer()
// is called once fewer than 128 of its bytes are unread and then offers at
// least the next 127 bytes (or all that remain; empty at the end).
class archive::reader {
 public:
  reader(std::shared_ptr<PRIV> state, std::string_view name);
  reader(const archive& a, std::string_view name) : reader(a.state(), name) {}
  ~reader();
  reader(reader&&) noexcept;
  reader& operator=(reader&&) = delete;

  // False when the store has no stream by that name.
  bool exists() const noexcept;
  // The unread part of the window.
  std::span<const char> window() const noexcept;
  void advance(std::size_t n) noexcept;
  std::span<const char> do_buffer();
  std::uint64_t position() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> _r;
};

// Looks up many streams in one read transaction with one cursor, for a
// caller that reads them in name order (replay): a name whose first chunk
// is the key after the last one found costs one cursor step, any other
// name a search. Sees the store as it was when it was made. Used by one
// thread at a time; the archive must outlive it.
class archive::scanner {
 public:
  explicit scanner(const archive& a);
  ~scanner();
  scanner(const scanner&) = delete;
  scanner& operator=(const scanner&) = delete;

  enum class found {
    none,     // no stream by that name
    whole,    // the stream is one chunk: bytes() holds all of it
    chunked,  // longer: read it with reader_streambuf()
  };
  // Throws for a name longer than MAX_NAME, on LMDB failures and on a
  // damaged first chunk, as a reader does.
  found find(std::string_view name);
  // After `whole`: the stream's bytes in LMDB's map, valid until the next
  // find() or the scanner's end.
  std::span<const char> bytes() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> _s;
};

}  // namespace tulk
