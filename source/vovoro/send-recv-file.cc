/*
 * Sends files to, and receives bodies from, a connection in pieces, where the handler of one
 * operation starts the next. Outgoing streams are first read whole on the worker pool, then sent
 * with their header from the event loop. Incoming pieces are read straight into the tail of a
 * memory file, or into scratch space when they are to be dropped, until the body ends or passes
 * its limit. Each pending operation's handler owns the connection handle and the memory being read
 * or written, so both last until it completes.
 */
#include "vovoro/send-recv-file.hh"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk {

namespace asio = boost::asio;
namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using connection::impl;

namespace {

constexpr std::size_t kScratch = 16384;

// The end of a body arrives as an error code, possibly along with a last piece, so the readers
// count the n bytes before they finish.
bool end_of_body(const error_code& ec) { return ec == asio::error::misc_errors::eof; }

// The reply line "ERR <reason>", cut to the header limit.
void reply_failure(server_end&& end, const std::string& reason) {
  connection::msg_hdr h("ERR", header_text(reason, 5));
  // Fetched before end moves into the handler, after which end must not be used; the other sends
  // and reads here follow the same order.
  impl* c = end.get();
  c->do_send_res(cbw::make<impl::SendHdrOp>([end = std::move(end)](const error_code&) {}, std::move(h.hdr), nullptr));
}

// Reads the rest of the body into scratch space and calls done (when
// given) with the outcome: no error at the end of the body, EFBIG when more
// than left bytes come (the rest is then left unread).
void drop_body(server_end&& end, std::unique_ptr<char[]>&& scratch, std::uint64_t left,
               std::function<void(const error_code&)>&& done) {
  // The address stays good when the unique_ptr moves into the handler, and each round overwrites
  // the same bytes.
  char* room = scratch.get();
  impl* c = end.get();
  c->do_read_str(cbw::make<impl::ReadStrOp>(
      [end = std::move(end), scratch = std::move(scratch), left, done = std::move(done)](const error_code& ec,
                                                                                         std::size_t n) mutable {
        error_code outcome = end_of_body(ec) ? error_code() : ec;
        // Tested ahead of ec, so that excess bytes give EFBIG even when they come with the end of
        // the body. With a limit of 20000, a piece of 16384 leaves 3616, and a next piece of 5000
        // is refused.
        if (n > left) {
          outcome = error_code(EFBIG, boost::system::generic_category());
          end->close_after_reply(outcome);
        } else if (!ec) {
          // Reads on even when left has come down to 0: only the end of the body tells that
          // exactly the limit was sent.
          return drop_body(std::move(end), std::move(scratch), left - n, std::move(done));
        }
        print("read stream : ", outcome.message());
        if (done) done(outcome);
      },
      room, kScratch));
}

// Reads in on the pool (at once when already there); the file or the
// failure arrives through the future.
future<mem_file> read_on_pool(asio::thread_pool& pool, std::unique_ptr<std::streambuf>&& in) {
  promise<mem_file> p;
  future<mem_file> f = p.get_future();
  asio::dispatch(pool, [p = std::move(p), in = std::move(in)]() mutable {
    print("read begin");
    try {
      mem_file file = read_all(*in);
      print("read done");
      std::move(p).set(std::move(file));
    } catch (...) {
      // Caught here so that the failure reaches the waiting side and does not escape on a pool
      // thread.
      std::move(p).set_error(std::current_exception());
    }
  });
  return f;
}

}  // namespace

std::string header_text(std::string_view text, std::size_t used) {
  // Avoids the wrap of an unsigned subtraction when used alone fills the header; the room is then
  // 0.
  const std::size_t room = used < connection::MAX_HEADER ? connection::MAX_HEADER - used : 0;
  std::size_t cut = text.size();
  if (cut > room) {
    // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back: with room for 5 bytes, "abcdé" has the second byte of é
    // at 5 and is cut to "abcd".
    cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(text.substr(0, cut));
  // A line break would end the header line early, so control characters, tabs included, become
  // spaces.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

mem_file read_all(std::streambuf& in) {
  mutable_mem_file out;
  for (;;) {
    const std::span<char> room = out.map_tail();
    // sgetn fills the room unless the stream ends, so a short count is the end. A stream that
    // exactly fills the room takes one more round, which gets 0 bytes.
    const std::streamsize n = in.sgetn(room.data(), static_cast<std::streamsize>(room.size()));
    if (n < 0) throw std::system_error(EIO, std::generic_category(), "read");
    out.add_tail(static_cast<std::uint64_t>(n));
    if (static_cast<std::size_t>(n) < room.size()) break;
  }
  if (auto* closing = dynamic_cast<Streambuf*>(&in)) closing->close();
  return mem_file(std::move(out));
}

void async_send_file(asio::io_context& io, asio::thread_pool& pool, connection::msg_hdr&& h,
                     std::unique_ptr<std::streambuf>&& in, server_end&& end) {
  // The pool thread only reads the stream; the handler runs on the executor of io, where the
  // connection is used.
  read_on_pool(pool, std::move(in))
      .async_wait(io.get_executor(), [h = std::move(h), end = std::move(end)](likely<mem_file>&& r) mutable {
        // Nothing has been sent yet, so a failed read can still be answered with an ERR line. This
        // is what reading the whole stream first buys.
        if (!r) {
          const std::string reason = failure_text(r);
          print("read failed: ", reason);
          return reply_failure(std::move(end), reason);
        }
        mem_file file = std::move(r).get();
        const std::uint64_t size = file.length();
        print("read done: ", size);
        // The span is used after file has moved into a handler, so this relies on a move leaving
        // the mapped bytes where they are.
        const std::span<const char> first = file.map(0);
        impl* c = end.get();
        // When the first piece is the whole file, header and content go out in one operation.
        // Otherwise the header announces the size and the loop sends the content after it.
        if (first.size() == size) {
          c->do_send_res(cbw::make<impl::SendHdrOp>(
              [file = std::move(file), end = std::move(end)](const error_code& ec) {
                if (!ec) print("send file ended");
              },
              std::move(h.hdr), static_cast<unsigned short>(0), std::string_view(first.data(), first.size())));
          return;
        }
        c->do_send_res(cbw::make<impl::SendHdrOp>(
            [file = std::move(file), end = std::move(end), size](const error_code& ec) mutable {
              if (!ec) async_send_file_loop(std::move(file), std::move(end), size, 0);
            },
            std::move(h.hdr), static_cast<unsigned short>(0), static_cast<unsigned long long>(size)));
      });
}

void async_send_mem_file(asio::io_context&, connection::msg_hdr&& h, mem_file&& file, server_end&& end) {
  const std::uint64_t size = file.length();
  print("read done: ", size);
  impl* c = end.get();
  c->do_send_res(cbw::make<impl::SendHdrOp>(
      [file = std::move(file), end = std::move(end), size](const error_code& ec) mutable {
        if (!ec) async_send_file_loop(std::move(file), std::move(end), size, 0);
      },
      std::move(h.hdr), static_cast<unsigned short>(0), static_cast<unsigned long long>(size)));
}

void async_send_file_loop(mem_file&& file, server_end&& end, std::uint64_t size, std::uint64_t off) {
  const std::span<const char> span = file.map(off);
  // Marks the piece that completes the file. With size 0 this holds at once, so an empty file
  // makes a single write and the handler then stops.
  const bool last = off + span.size() >= size;
  impl* c = end.get();
  c->do_write_str(cbw::make<impl::SendChkOp>(
      [file = std::move(file), end = std::move(end), size, off](const error_code& ec, std::size_t written) mutable {
        if (ec) return;
        off += written;
        if (off < size) return async_send_file_loop(std::move(file), std::move(end), size, off);
        print("send file ended");
      },
      span.data(), span.size(), last));
}

bool body_budget::take(std::uint64_t n) noexcept {
  std::uint64_t u = _used.load();
  do {
    // The room left is 0 when use is already above the limit, so nothing wraps, and n is compared
    // before it is added. With a limit of 100 and 70 used, 30 fits and 31 does not. If another
    // thread changed the count meanwhile, the exchange reloads u and the test is made again.
    if (n > _limit - std::min(u, _limit)) return false;
  } while (!_used.compare_exchange_weak(u, u + n));
  return true;
}

namespace {

// A body left unread: the reply tells why, then the connection closes
// rather than read (or keep) the rest.
error_mix refuse_rest(server_end& end, std::errc why) {
  end->close_after_reply(error_code(static_cast<int>(why), boost::system::generic_category()));
  return error_mix(std::make_error_code(why));
}

// Reads a request body into a memory file piece by piece, holding what it
// keeps against a budget.
class body_reader {
 public:
  body_reader(promise<held_body>&& p, server_end&& end, std::uint64_t limit, budget_share&& share)
      : _p(std::move(p)), _end(std::move(end)), _limit(limit), _share(std::move(share)) {}
  body_reader(body_reader&&) = default;

  static void start(body_reader&& r) { std::move(r).read_next(); }

 private:
  void read_next() && {
    // Room and connection are fetched first because the whole reader then moves into the handler,
    // which keeps it until the read completes.
    const std::span<char> room = _file.map_tail();
    impl* c = _end.get();
    c->do_read_str(cbw::make<impl::ReadStrOp>(
        [r = std::move(*this)](const error_code& ec, std::size_t n) mutable { std::move(r).got(ec, n); },
        room.data(), room.size()));
  }

  void got(const error_code& ec, std::size_t n) && {
    print("read stream : ", ec.message());
    if (ec && !end_of_body(ec)) return std::move(_p).set_error(error_mix(ec));
    // Both tests come before add_tail, so a refused piece never joins the file, and the limit
    // comes first, so an oversized body asks nothing more of the budget. A body of exactly the
    // limit passes.
    if (_file.length() + n > _limit) return std::move(_p).set_error(refuse_rest(_end, std::errc::file_too_large));
    if (!_share.grow(n)) return std::move(_p).set_error(refuse_rest(_end, std::errc::no_buffer_space));
    _file.add_tail(n);
    // The share leaves together with the file, so the bytes stay tied to the budget after the
    // reader is gone.
    if (ec) return std::move(_p).set(held_body{mem_file(std::move(_file)), std::move(_share)});
    std::move(*this).read_next();
  }

  promise<held_body> _p;
  server_end _end;
  std::uint64_t _limit;
  budget_share _share;
  mutable_mem_file _file;
};

}  // namespace

// The handle is copied, so the caller's own stays usable while the read goes on.
future<mem_file> read_stream(server_end& end, std::uint64_t limit) {
  promise<mem_file> p;
  future<mem_file> f = p.get_future();
  receive_file_func(std::move(p), server_end(end), mutable_mem_file(), limit);
  return f;
}

future<held_body> read_body(server_end& end, std::uint64_t limit, body_budget& budget) {
  promise<held_body> p;
  future<held_body> f = p.get_future();
  body_reader::start(body_reader(std::move(p), server_end(end), limit, budget_share(budget)));
  return f;
}

// With a limit of 0 only an empty body ends without an error.
void discard_input(server_end& end, std::uint64_t limit, std::function<void(const error_code&)> done) {
  drop_body(server_end(end), std::make_unique<char[]>(kScratch), limit, std::move(done));
}

void receive_file_func(promise<mem_file>&& p, server_end&& end, mutable_mem_file&& file, std::uint64_t limit) {
  // Bytes land in the file's tail but belong to it only after add_tail, so a piece that fails a
  // test below is not part of the file.
  const std::span<char> room = file.map_tail();
  impl* c = end.get();
  c->do_read_str(cbw::make<impl::ReadStrOp>(
      [p = std::move(p), end = std::move(end), file = std::move(file), limit](const error_code& ec,
                                                                              std::size_t n) mutable {
        print("read stream : ", ec.message());
        if (ec && !end_of_body(ec)) return std::move(p).set_error(error_mix(ec));
        // With a limit of 100, pieces of 60 and 40 pass, while 60 and 41 end in file_too_large.
        if (file.length() + n > limit) return std::move(p).set_error(refuse_rest(end, std::errc::file_too_large));
        file.add_tail(n);
        if (ec) return std::move(p).set(mem_file(std::move(file)));
        receive_file_func(std::move(p), std::move(end), std::move(file), limit);
      },
      room.data(), room.size()));
}

}  // namespace tulk
