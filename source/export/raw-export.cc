/*
 * Runs the raw export from the refusal of an existing output to the finished archive.
 * run_impl_raw() stays on the event loop and awaits two pool jobs, one encoding the request body
 * and one writing the reply. Both jobs pass their result or exception through a promise, which
 * brings a worker's failure back to the fiber. write_raw_archive() finds each record's length by
 * decoding it, then copies the original bytes.
 */
#include "export/raw-export.hh"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/model.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"
#include "corelib/record-file.hh"
#include "export/temp-output.hh"

namespace tulk::exporter {
namespace {

using pos_type = std::streambuf::pos_type;

pos_type position(std::streambuf& sb) { return sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in); }

// Decodes the record at the read position only to learn where it ends.
void skip_record(std::streambuf& in) {
  commit_info info;
  if (!info.load(in)) report("commit file no commit info");
  // The type read from the commit info selects which delta to decode; the decoded value is
  // dropped, as only the advanced read position matters.
  delta_variant::do_select(info.type, [&](auto kind) {
    delta<decltype(kind)> d;
    if (!delta_traits<decltype(kind)>::load(d, in)) report("commit file no delta");
  });
}

// Copies len bytes of in through the writer's one-chunk buffer.
void copy_record(std::streambuf& in, std::uint64_t len, archive::writer& w) {
  // With chunks of 4096 bytes a record of 10000 is copied as 4096, 4096 and 1808. A short read is
  // an error, so the loop cannot spin at the end of input.
  while (len > 0) {
    const std::span<char> room = w.buffer();
    const auto k = static_cast<std::streamsize>(std::min<std::uint64_t>(len, room.size()));
    if (in.sgetn(room.data(), k) != k) report("commit file no delta");
    w.commit(static_cast<std::size_t>(k));
    len -= static_cast<std::uint64_t>(k);
  }
}

}  // namespace

void history_job(promise<mem_file>&& done) {
  try {
    std::move(done).set(mem_file(serialize_record(commit_history())));
  } catch (...) {
    std::move(done).set_error(std::current_exception());
  }
}

// Reads the Exporter's arguments from a pool thread while the fiber is suspended on the result.
// The count must already be settled by check_count().
void save_raw(const Exporter& ex, mem_file&& reply, promise<bool>&& done) {
  try {
    write_raw_archive(ex.args().output, ex.args().count, std::move(reply));
    std::move(done).set(true);
  } catch (...) {
    std::move(done).set_error(std::current_exception());
  }
}

void write_raw_archive(const std::string& path, std::uint64_t n, mem_file&& reply) {
  temp_output out(path, {"-lock"});
  {
    // The inner block destroys the archive before out.place() moves the file to its final name.
    const archive a(out.path().c_str(), false);
    // One sync at the end: a failed run leaves no file to trust anyway.
    a.begin_buffered(2);
    const auto in = make_streambuf(std::move(reply));
    std::array<char, 32> name{};
    for (std::uint64_t i = 0; i < n; ++i) {
      const pos_type p0 = position(*in);
      skip_record(*in);
      const pos_type p1 = position(*in);
      // A record spanning 120 to 200 is decoded, rewound to 120 and copied as 80 bytes, which
      // leaves the position at 200, the start of the next one.
      in->pubseekpos(p0, std::ios_base::in);
      archive::writer w(a, to_string_lex(name, i));
      copy_record(*in, static_cast<std::uint64_t>(p1 - p0), w);
      if (!w.flush()) report("failed to close file");
    }
    if (!a.end_buffered()) report("failed to sync file");
  }
  out.place();
}

void Exporter::run_impl_raw(fiber_ctx& ctx) {
  // Refused before anything is asked or sent; place() checks again. A
  // path that cannot be examined is left to the temporary's creation.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as existing.
  const auto type = std::filesystem::symlink_status(_args.output, ec).type();
  if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none)
    throw reported_error("`" + _args.output + "' exists");
  prepare(ctx);
  // Needs the commit count from prepare(), and turns a requested 0 into the full number that the
  // request and the archive loop use.
  check_count();
  promise<mem_file> history;
  // The future is taken before the promise moves into the job. The lambda is mutable so that it
  // can move the promise out again.
  future<mem_file> history_ready = history.get_future();
  asio::post(_pool, [p = std::move(history)]() mutable { history_job(std::move(p)); });
  mem_file body = wait(ctx, std::move(history_ready));
  mem_file reply = wait(ctx, _api.get_commits(_conn, std::move(body), _args.count)).file;
  _conn.reset();
  promise<bool> saved;
  future<bool> saved_ready = saved.get_future();
  asio::post(_pool, [this, reply = std::move(reply), p = std::move(saved)]() mutable {
    save_raw(*this, std::move(reply), std::move(p));
  });
  wait(ctx, std::move(saved_ready));
}

}  // namespace tulk::exporter
