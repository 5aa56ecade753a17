// The body of a GET.COMMITS reply: the stored records of a range of
// commits, back to back, in streamed chunks.
//
// Records are read in batches of about 1 MiB, each with one read
// transaction and one cursor (vovoro_model::read_commits): on the event
// loop for a few commits (a mapped read costs well under a microsecond),
// on the worker pool otherwise. A batch is packed into full chunks, each
// laid out with its header room in front, so that every chunk goes to TLS
// as one buffer without a copy. The next batch is read while one is being
// sent; at most two are held at a time. A reply of a few records that fit
// in one chunk goes out in the header's TLS record (async_reply_commits).
//
// A record that is missing or cannot be read ends the transfer by closing
// the connection (a body already begun cannot be ended with a complete
// record); a write that fails ends it silently.
//
// Threads: call on the event loop that runs the connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>

#include "corelib/commit.hh"
#include "corelib/connection.hh"

class vovoro_model;

namespace tulk {

// The whole reply to a GET.COMMITS: a streamed "OK" header, then the
// records as async_stream_commits sends them; a range read on the event
// loop that fits beside the header is sent with it as its one and final
// chunk. Requires what async_stream_commits requires.
void async_reply_commits(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                         std::shared_ptr<const vovoro_model> model, server_end&& end, commit_history&& history,
                         std::uint32_t upto);

// Sends, after a streamed reply header, the records of every commit below
// upto that history lacks, in ascending order; the last chunk is flagged
// final. Requires history's count below upto and upto at most the model's
// commit count.
void async_stream_commits(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                          std::shared_ptr<const vovoro_model> model, server_end&& end, commit_history&& history,
                          std::uint32_t upto);

}  // namespace tulk
