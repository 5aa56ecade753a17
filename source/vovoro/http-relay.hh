// The pending-data relay: downloads of image files that are not uploaded
// yet wait here, parked on (project, path), until the upload answers them;
// the files clients want (parked or named by a "TulkWillGet" prefetch hint)
// are numbered in order of wish, and the uploader reads them as the
// pending list.
//
//   if (!relay.park(project, path, conn)) answer 503;   // a missing file
//   ... upload written ...
//   relay.dispatch(project, path, file);                 // answers them all
//   relay.list(project, out, n);                         // "<number>:<path>\n" ...
//
// Entries are made for files that are missing; the callers check that and
// that the project exists. An entry stays until the pending list is read
// with an n at or above its number while nobody waits on it. A parked
// request leaves its entry (the wish stays) when its client goes away or
// when it has waited the park time (then it gets 503). Bounds per
// project: kParkedCap waiting requests (then park refuses), kEntryCap
// entries (then wishes are dropped, parks refused). A graceful stop
// answers every parked request with 503 and refuses new ones.
//
// Threads: the event loop only; answers are posted to it as tasks of
// their own, so no answer is written from within the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vovoro/http-response.hh"

namespace tulk::http_PRIV {

class http_front;
class https_connection;

struct string_pair_hash {
  std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept {
    return std::hash<std::string>()(k.first) * std::hash<std::string>()(k.second);
  }
};

// The target that ref names relative to base (RFC 3986 for leading "./"
// and "../" segments; an absolute ref as it is); a view into ref or into
// buffer.
std::string_view resolve_rel_path(std::string& buffer, std::string_view base, std::string_view ref);

class pending_relay {
 public:
  static constexpr std::size_t kParkedCap = 1024;
  static constexpr std::size_t kEntryCap = 65536;

  explicit pending_relay(http_front& front) : _front(front) {}

  // Notes a wish for a missing file.
  void wish(const std::string& project, const std::string& path);
  // Parks c's request on a missing file; false (nothing parked) at a cap
  // or during a stop.
  bool park(const std::string& project, const std::string& path, https_connection& c);
  // Forgets c's parked request (its client left, or it waited too long).
  void leave(https_connection& c);
  // Answers every request parked on the file from the file at `file`.
  void dispatch(const std::string& project, const std::string& path, const std::string& file);
  // The project's pending list; forgets the acknowledged idle entries.
  void list(const std::string& project, std::ostream& out, std::uint64_t n);
  // Wishes for the missing files that the request's "TulkWillGet" fields
  // name, relative to target; field names compared byte for byte.
  void schedule_future_gets(const request& req, std::string_view target);
  // Graceful stop: 503 to every parked request.
  void stop();

 private:
  using key = std::pair<std::string, std::string>;
  struct entry {
    std::vector<std::shared_ptr<https_connection>> waiting;  // oldest first
    std::uint64_t number = 0;
  };
  struct counts {
    std::size_t entries = 0, parked = 0;
  };

  // The entry of the file, made when missing; null at the entry cap.
  entry* find_or_add(const std::string& project, const std::string& path);
  void forget_waiting(const std::string& project, std::size_t n);

  http_front& _front;
  std::unordered_map<key, entry, string_pair_hash> _table;
  std::unordered_map<std::string, counts> _counts;
  std::unordered_map<const https_connection*, key> _where;  // the file each parked request waits for
  std::uint64_t _seq = 0;
  bool _stopped = false;
};

}  // namespace tulk::http_PRIV
