#include "vovoro/send-recv-file.hh"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <cerrno>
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

bool end_of_body(const error_code& ec) { return ec == asio::error::misc_errors::eof; }

// The reply line "ERR <reason>", cut to the header limit.
void reply_failure(server_end&& end, const std::string& reason) {
  connection::msg_hdr h("ERR", header_text(reason, 5));
  impl* c = end.get();
  c->do_send_res(cbw::make<impl::SendHdrOp>([end = std::move(end)](const error_code&) {}, std::move(h.hdr), nullptr));
}

// Reads the rest of the body into scratch space and calls done with the
// outcome (no error at the end of the body).
template <class F>
void drop_body(server_end&& end, std::unique_ptr<char[]>&& scratch, F&& done) {
  char* room = scratch.get();
  impl* c = end.get();
  c->do_read_str(cbw::make<impl::ReadStrOp>(
      [end = std::move(end), scratch = std::move(scratch), done = std::forward<F>(done)](const error_code& ec,
                                                                                         std::size_t) mutable {
        if (!ec) return drop_body(std::move(end), std::move(scratch), std::move(done));
        print("read stream : ", ec.message());
        done(end_of_body(ec) ? error_code() : ec);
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
      std::move(p).set_error(std::current_exception());
    }
  });
  return f;
}

}  // namespace

std::string header_text(std::string_view text, std::size_t used) {
  const std::size_t room = used < connection::MAX_HEADER ? connection::MAX_HEADER - used : 0;
  std::size_t cut = text.size();
  if (cut > room) {
    cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(text.substr(0, cut));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

mem_file read_all(std::streambuf& in) {
  mutable_mem_file out;
  for (;;) {
    const std::span<char> room = out.map_tail();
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
  read_on_pool(pool, std::move(in))
      .async_wait(io.get_executor(), [h = std::move(h), end = std::move(end)](likely<mem_file>&& r) mutable {
        if (!r) {
          const std::string reason = failure_text(r);
          print("read failed: ", reason);
          return reply_failure(std::move(end), reason);
        }
        mem_file file = std::move(r).get();
        const std::uint64_t size = file.length();
        print("read done: ", size);
        const std::span<const char> first = file.map(0);
        impl* c = end.get();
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

future<mem_file> read_stream(server_end& end, std::uint64_t limit) {
  promise<mem_file> p;
  future<mem_file> f = p.get_future();
  receive_file_func(std::move(p), server_end(end), mutable_mem_file(), limit);
  return f;
}

void discard_input(server_end& end) {
  drop_body(server_end(end), std::make_unique<char[]>(kScratch), [](const error_code&) {});
}

void receive_file_func(promise<mem_file>&& p, server_end&& end, mutable_mem_file&& file, std::uint64_t limit) {
  const std::span<char> room = file.map_tail();
  impl* c = end.get();
  c->do_read_str(cbw::make<impl::ReadStrOp>(
      [p = std::move(p), end = std::move(end), file = std::move(file), limit](const error_code& ec,
                                                                              std::size_t n) mutable {
        print("read stream : ", ec.message());
        if (ec && !end_of_body(ec)) return std::move(p).set_error(error_mix(ec));
        file.add_tail(n);
        if (ec) return std::move(p).set(mem_file(std::move(file)));
        if (file.length() <= limit) return receive_file_func(std::move(p), std::move(end), std::move(file), limit);
        // Too big to keep: the rest is read and dropped, so that the
        // session can answer and go on.
        file = mutable_mem_file();
        drop_body(std::move(end), std::make_unique<char[]>(kScratch), [p = std::move(p)](const error_code& e) mutable {
          std::move(p).set_error(error_mix(e ? std::error_code(e) : std::make_error_code(std::errc::file_too_large)));
        });
      },
      room.data(), room.size()));
}

void async_send_files(asio::io_context& io, asio::thread_pool& pool, commit_source source, server_end&& end,
                      commit_history&& history, std::uint64_t upto) {
  const std::uint32_t n = history.body_count();
  TULK_INVARIANT(n < upto);  // cur_id<upto
  history.body_count(n + 1);
  const bool last = history.body_count() >= upto;
  std::unique_ptr<Streambuf> record = source(n);
  if (!record) {
    print("send commits: no commit ", n);
    return end->do_close_impl();
  }
  read_on_pool(pool, std::move(record))
      .async_wait(io.get_executor(), [&io, &pool, source = std::move(source), end = std::move(end),
                                      history = std::move(history), upto, last](likely<mem_file>&& r) mutable {
        if (!r) {
          print("send commits: ", failure_text(r));
          return end->do_close_impl();
        }
        mem_file file = std::move(r).get();
        const std::uint64_t size = file.length();
        promise<bool> done;
        future<bool> sent = done.get_future();
        async_send_file_loop_x(std::move(file), server_end(end), size, 0, last, std::move(done));
        std::move(sent).async_wait(io.get_executor(), [&io, &pool, source = std::move(source), end = std::move(end),
                                                       history = std::move(history), upto](likely<bool>&& ok) mutable {
          if (ok && ok.get() && history.body_count() < upto)
            async_send_files(io, pool, std::move(source), std::move(end), std::move(history), upto);
        });
      });
}

void async_send_file_loop_x(mem_file&& file, server_end&& end, std::uint64_t size, std::uint64_t off, bool last,
                            promise<bool>&& done) {
  const std::span<const char> span = file.map(off);
  const bool final = last && off + span.size() >= size;
  impl* c = end.get();
  c->do_write_str(cbw::make<impl::SendChkOp>(
      [file = std::move(file), end = std::move(end), size, off, last, done = std::move(done)](
          const error_code& ec, std::size_t written) mutable {
        if (ec) return std::move(done).set(false);
        off += written;
        if (off < size)
          return async_send_file_loop_x(std::move(file), std::move(end), size, off, last, std::move(done));
        std::move(done).set(true);
      },
      span.data(), span.size(), final));
}

}  // namespace tulk
