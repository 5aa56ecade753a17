// Loading a large model snapshot on several threads.
//
// A snapshot read from a stream that knows its rest and holds it in memory
// (a string buffer, a span_streambuf, a memory file's stream buffer) is
// first walked by a quick pass that only counts varint ends, to find where
// its edges begin. Shares of the edges are then decoded on up to `threads`
// threads, each building its vectors in fresh memory of its own (allocation
// and first touch of that memory are most of a decode's time, and they run
// in parallel too), then the logs and properties on the calling thread.
// Smaller snapshots, other streams and one thread take the plain decode.
//
// The result is the plain decode's in every case: the same model, the
// stream just after the record, and every refusal. Input that the quick
// pass or a share does not take whole is decoded again the plain way, which
// then gives the answer; the stream is moved only by a complete load.
//
// Threads: the calling thread waits for the ones it starts, and reads
// nothing else meanwhile; no state is kept between calls.
//
//   tulk::model_state m;
//   if (!tulk::load_snapshot(*sb, m)) ...  // what model_state::load does
#pragma once

#include <cstddef>
#include <streambuf>

#include "corelib/model.hh"

namespace tulk {

struct snapshot_load_options {
  // 0: the machine's cores, at most 8.
  unsigned threads = 0;
  // The fewest encoded bytes worth a thread of their own: from 1 MiB on,
  // shares of half a MiB decode 2-4 times as fast as one thread.
  std::size_t bytes_per_thread = std::size_t{512} << 10;
  // When set, receives the threads that decoded the edges (1: the plain
  // decode).
  unsigned* threads_used = nullptr;
};

// As model_state::load.
bool load_snapshot(std::streambuf& sb, model_state& m, const snapshot_load_options& options = {});

}  // namespace tulk
