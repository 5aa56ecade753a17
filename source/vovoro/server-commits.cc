// The commit commands: GET.COMMIT and GET.COMMITS send stored commits,
// COMMIT accepts a new one.
#include <boost/asio/post.hpp>

#include <exception>
#include <limits>
#include <stdexcept>

#include "corelib/ascii-tables.hh"
#include "corelib/streambuf.hh"
#include "vovoro/accounts.hh"
#include "vovoro/commit-queue.hh"
#include "vovoro/commit-stream.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/projects.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/server-priv.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk {

namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using connection::impl;

namespace {

constexpr std::uint32_t kReadRights = 5;  // reading commits needs a project tier below
// 4294967295, the highest value that survives the casts to 32 bits below.
constexpr std::uint64_t kLargestCommit = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kSnapshotEvery = 5000;
constexpr std::uint64_t kHistoryOnLoop = 4096;  // history bytes parsed on the event loop

// The history a GET.COMMITS body holds; throws "bad history".
commit_history parse_history(mem_file&& file) {
  commit_history history;
  std::unique_ptr<Streambuf> in = make_streambuf(std::move(file));
  if (!history.load(*in)) throw std::runtime_error("bad history");
  return history;
}

// A leading number of s: decimal digits, after at most one '-', value times
// ten plus digit wrapping in 64 bits, the '-' negating modulo 2^64. False,
// s unchanged, when s does not start with one.
bool take_number(std::string_view& s, std::uint64_t& out) {
  const bool neg = !s.empty() && s.front() == '-';
  std::size_t i = neg ? 1 : 0;
  if (i >= s.size() || AsciiTables::digit(static_cast<unsigned char>(s[i])) > 9) return false;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const std::uint8_t d = AsciiTables::digit(static_cast<unsigned char>(s[i]));
    if (d > 9) break;
    // Wrapping is silent: "18446744073709551616" gives 0.
    v = v * 10 + d;
  }
  // "-1" gives 18446744073709551615, which the callers' tests against kLargestCommit then refuse
  // as too large.
  out = neg ? std::uint64_t{0} - v : v;
  s.remove_prefix(i);
  return true;
}

// ':' and at least one character after it.
bool take_colon(std::string_view& s) {
  // A trailing colon is left in place: for "1:" COMMIT answers "need base". The character after
  // the colon is not examined here; take_number does that next.
  if (s.size() < 2 || s.front() != ':') return false;
  s.remove_prefix(1);
  return true;
}

// The one number argument of GET.COMMIT and GET.COMMITS, or the refusal.
const char* one_number(std::string_view args, std::uint64_t& out) {
  // A null result means success, and only then is out to be used. "12x" reads 12, leaves "x" and
  // is refused as too many args.
  if (args.empty()) return "args needed";
  if (!take_number(args, out)) return "need an uint64_t";
  if (!args.empty()) return "too many args";
  return nullptr;
}

}  // namespace

tier vovoro_server::PRIV::effective_tier(std::string_view user, tier account, const project_reader& project) {
  // Root is never limited by an ACL, and a project without one leaves the account's tier as it is.
  if (account == tier::root || !project.acl()) return account;
  const tier given = vovoro_env::get_acl(*project.acl(), user, account);
  // An ACL cannot make anyone root: such an entry falls back to the account's own tier.
  return given == tier::root ? account : given;
}

void vovoro_server::PRIV::refuse(server_end&& end, const char* tag, std::string_view text, std::uint64_t limit) {
  // Type 1 marks a request with a body. It must be drained even though the request is refused, or
  // the connection would not take the next one. This comes before the reply because end is moved
  // away there.
  if (end.typ() == 1) discard_input(end, limit);
  // The 2 counts the blank after the tag and the LF, so "ERR" gives 5 and "NO" gives 4.
  handle_message_simple(std::move(end), tag, header_text(text, std::string_view(tag).size() + 2));
}

void vovoro_server::PRIV::handle_CMD_GET_COMMIT(Session& s, msg_hdr_in h, server_end&& end) {
  std::uint64_t id = 0;
  if (const char* bad = one_number(h.args(), id)) return handle_message_simple(std::move(end), "ERR", bad);
  if (number(s.project_tier) >= kReadRights) return handle_message_simple(std::move(end), "NO", "Permission denied.");
  const std::optional<ModelState> m = find_model(s.project);
  if (!m) return handle_message_simple(std::move(end), "NO", "no repository");
  std::unique_ptr<Streambuf> record = m->model->get_commit(static_cast<std::uint32_t>(id));
  if (!record) return handle_message_simple(std::move(end), "NO", "Not found.");
  async_send_file(s.loop->io, pool, connection::msg_hdr("OK"), std::move(record), std::move(end));
}

// Sends the commits below bound that the client's history lacks. The work goes on in steps: the
// body is read, parsed here or on the pool, and on_commits_history starts the reply. Until the
// body is read, refusals go through refuse, which drains it; afterwards a plain reply is enough.
void vovoro_server::PRIV::handle_CMD_GET_COMMITS(Session& s, msg_hdr_in h, server_end&& end) {
  std::uint64_t bound = 0;
  if (const char* bad = one_number(h.args(), bound)) return refuse(std::move(end), "ERR", bad);
  if (number(s.project_tier) >= kReadRights) return refuse(std::move(end), "NO", "Permission denied.");
  // Commit numbers are 32 bits: a larger bound names no commit.
  if (bound > kLargestCommit) return refuse(std::move(end), "ERR", "bound too large");
  if (end.typ() != 1) return refuse(std::move(end), "ERR", "need a history");

  boost::asio::io_context& io = s.loop->io;
  // The continuation may run long after this handler returns, so it holds the session through sp
  // and has its own server_end.
  read_body(end, small_body_limit, bodies).async_wait(
      io.get_executor(),
      [this, &io, sp = s.shared_from_this(), end = server_end(end), bound](likely<held_body>&& body) mutable {
        if (!body) return handle_message_simple(std::move(end), "ERR", header_text(failure_text(body), 5));
        held_body b = std::move(body).get();
        // A short history (what a client that keeps up sends) is read here:
        // the hop to the pool and back would cost more.
        if (b.file.length() <= kHistoryOnLoop) {
          // Catching the exception here gives both routes the same result type, so
          // on_commits_history handles a bad history in one place.
          likely<commit_history> h = [&]() -> likely<commit_history> {
            try {
              return parse_history(std::move(b.file));
            } catch (...) {
              return std::current_exception();
            }
          }();
          return on_commits_history(*sp, std::move(end), bound, std::move(h));
        }
        // Only the parsing leaves the loop; the continuation returns to io's executor, where the
        // connection has to be used.
        run_on_pool(pool, io.get_executor(), [file = std::move(b.file)]() mutable {
          return parse_history(std::move(file));
        }).async_wait(io.get_executor(),
                      [this, sp, end = std::move(end), bound](likely<commit_history>&& r) mutable {
                        on_commits_history(*sp, std::move(end), bound, std::move(r));
                      });
      });
}

void vovoro_server::PRIV::on_commits_history(const Session& s, server_end&& end, std::uint64_t bound,
                                             likely<commit_history>&& r) {
  if (!r) return handle_message_simple(std::move(end), "ERR", header_text(failure_text(r), 5));
  commit_history history = std::move(r).get();
  // A history that already reaches the bound leaves nothing to send and is refused before the
  // model is looked up.
  if (history.body_count() >= bound) return handle_message_simple(std::move(end), "ERR", "bad history");
  // Looked up only now, since the model may have changed or gone while the body was read and
  // parsed.
  std::optional<ModelState> m = find_model(s.project);
  if (!m) return handle_message_simple(std::move(end), "NO", "no repository");
  // Nothing at or above the commit count can be sent.
  const std::uint64_t upto = std::min<std::uint64_t>(bound, m->model->num_commits());
  // With a bound of 20 and 12 commits stored, upto is 12: a history counting 12 is refused, one
  // counting 11 gets a reply.
  if (history.body_count() >= upto) return handle_message_simple(std::move(end), "ERR", "bad history");
  // The cast loses nothing, as upto is at most bound and the handler has held that to 32 bits.
  async_reply_commits(s.loop->io, pool, std::move(m->model), std::move(end), std::move(history),
                      static_cast<std::uint32_t>(upto));
}

// Takes "type:base:tip" and a delta as the body. All checks on the arguments, rights and queue
// come first, then the session's history is updated, the body read and the commit queued; the
// reply is sent when the queue reports its verdict.
void vovoro_server::PRIV::handle_CMD_COMMIT(Session& s, msg_hdr_in h, server_end&& end) {
  std::string_view a = h.args();
  std::uint64_t kind64 = 0, base = 0, tip = 0;
  if (a.empty()) return refuse(std::move(end), "ERR", "args needed", delta_body_limit);
  if (!take_number(a, kind64)) return refuse(std::move(end), "ERR", "need type", delta_body_limit);
  if (!take_colon(a) || !take_number(a, base)) return refuse(std::move(end), "ERR", "need base", delta_body_limit);
  if (!take_colon(a) || !take_number(a, tip)) return refuse(std::move(end), "ERR", "need tip", delta_body_limit);
  if (!a.empty()) return refuse(std::move(end), "ERR", "too many args", delta_body_limit);
  const auto kind = static_cast<delta_type>(static_cast<std::uint16_t>(kind64));

  // What the client declares it holds may only grow.
  commit_history& r = s.history;
  const std::uint32_t count = r.body_count();
  const bool has_tail = !r.tail().empty();
  bool raise_base = false, add_tip = false;
  // A base of 0 declares nothing. With a count of 10, base 9 is refused, 10 is accepted without a
  // change and 12 raises the count.
  if (base != 0) {
    if (base < count || base > kLargestCommit) return refuse(std::move(end), "ERR", "wrong base", delta_body_limit);
    raise_base = base > count;
  }
  // A tip of 0 declares nothing. Without a tail and with a count of 10, tip 10 is refused and 11
  // starts a tail. With a tail ending at 15, tip 14 is refused, 15 changes nothing and 16 is
  // added.
  if (tip != 0) {
    if (tip > kLargestCommit || (has_tail ? tip < r.tail_tip() : tip <= count))
      return refuse(std::move(end), "ERR", "wrong tip", delta_body_limit);
    add_tip = !has_tail || tip > r.tail_tip();
  }
  if (end.typ() != 1) return refuse(std::move(end), "ERR", "need a delta", delta_body_limit);

  // The rights as they are now: a project frozen or an account locked
  // since SELECT no longer commits. (A superseded session has no project
  // and is told so below.)
  stage st = s.stage;
  tier effective = s.project_tier;
  if (!s.project.empty()) {
    {
      // An account that is gone counts as nobody. The inner block ends this reader before the
      // project's is opened.
      account_reader reader(*env, s.user);
      effective = reader ? reader.tier() : tier::nobody;
    }
    // effective holds the account's tier up to here. If that alone forbids commits the project is
    // not read; otherwise the project's ACL is applied to it, and a project that is gone gives
    // nobody.
    if (number(effective) < kReadRights) {
      project_reader project(*env, s.project);
      if (project) st = project.stage();
      effective = project ? effective_tier(s.user, effective, project) : tier::nobody;
    }
  }
  // The "0" stands where a commit refused by the queue carries its number c.n.
  if (!env->may_commit(st, kind, effective)) return refuse(std::move(end), "NO", "0", delta_body_limit);

  const std::shared_ptr<commit_queue> queue = commit_queue_of(s.project);
  if (!queue) {
    // Called without a test, since the body is known to be there by now. refuse is not used
    // because this reply has a second field, the project name.
    discard_input(end, delta_body_limit);
    return handle_message_simple(std::move(end), "NO", "no repository", header_text(s.project, 20));
  }
  // The first change to the session's history, made once no check can refuse the request. It stays
  // even if reading the body or the commit itself fails later.
  if (add_tip) r.add_tail(static_cast<std::uint32_t>(tip));
  if (raise_base) r.body_count(static_cast<std::uint32_t>(base));

  boost::asio::io_context& io = s.loop->io;
  read_body(end, delta_body_limit, bodies).async_wait(
      io.get_executor(),
      [this, &io, queue, sp = s.shared_from_this(), end = server_end(end), kind,
       project = s.project](likely<held_body>&& body) mutable {
        if (!body) return handle_message_simple(std::move(end), "ERR", header_text(failure_text(body), 5));
        held_body b = std::move(body).get();
        // The history as it is now: the session's next request waits for
        // this reply, so nothing else changes it meanwhile.
        vovoro_model::group_entry e{kind, std::move(b.file), sp->user, sp->history, {}};
        Loop& loop = *sp->loop;
        // Both counters cover commits handed to the queue and not yet answered. The continuation
        // lowers them before it looks at the result, so no outcome leaves them raised.
        ++loop.commits_out;
        commits_out.fetch_add(1, std::memory_order_relaxed);
        // The budget share travels with the delta, so its bytes stay counted after this
        // continuation ends.
        queue->submit(std::move(e), std::move(b.share))
            .async_wait(io.get_executor(), [this, &loop, end = std::move(end), project = std::move(project)](
                                                   likely<vovoro_model::commit_result>&& r) mutable {
              --loop.commits_out;
              commits_out.fetch_sub(1, std::memory_order_relaxed);
              if (!r) return handle_message_simple(std::move(end), "ERR", header_text(failure_text(r), 5));
              const vovoro_model::commit_result& c = r.get();
              using verdict = vovoro_model::verdict;
              switch (c.v) {
                case verdict::refused: return handle_message_simple(std::move(end), "NO", c.n);
                case verdict::retry: return handle_message_simple(std::move(end), "RETRY", c.n);
                case verdict::error: return handle_message_simple(std::move(end), "ERR", header_text(c.message, 5));
                case verdict::ok: break;
              }
              // Commits 5000, 10000 and so on trigger a new state. The work is posted to the main
              // loop, so the reply below does not wait for it.
              if (c.id % kSnapshotEvery == 0)
                boost::asio::post(io_ctx, [this, project = std::move(project)] {
                  // Checked again because the model may have been dropped before the posted job
                  // runs.
                  if (find_model(project)) update_state(project);
                });
              handle_message_simple(std::move(end), "OK", c.nid, c.id, c.n);
            });
      });
}

}  // namespace tulk
