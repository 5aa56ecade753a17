/*
 * Keeps track of missing files that clients want and answers the waiting requests once a file
 * arrives. park(), wish() and schedule_future_gets() make entries, dispatch(), leave() and stop()
 * take requests off them, and only list() removes entries. _table, _counts and _where describe the
 * same state from three sides, so a change to one has to be matched in the others.
 */
#include "vovoro/http-relay.hh"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <ostream>

#include "vovoro/env.hh"
#include "vovoro/http-args.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-data-auth.hh"
#include "vovoro/http-documents.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/projects.hh"

namespace tulk::http_PRIV {

// With base "/api/data/p/a/b.js" and ref "../c.png", the loop cuts base to "/api/data/p/a" and ref
// to "c.png"; dropping the last segment of base then gives "/api/data/p/c.png".
std::string_view resolve_rel_path(std::string& buffer, std::string_view base, std::string_view ref) {
  if (ref.starts_with('/')) return ref;
  for (;;) {
    if (ref.size() >= 4 && ref.starts_with("../")) {
      const std::size_t slash = base.rfind('/');
      base = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash);
      ref.remove_prefix(3);
    } else if (ref.size() >= 3 && ref.starts_with("./")) {
      ref.remove_prefix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = base.rfind('/');
  buffer.assign(slash == std::string_view::npos ? base.substr(0, 1) : base.substr(0, slash + 1));
  buffer.append(ref);
  return buffer;
}

pending_relay::entry* pending_relay::find_or_add(const std::string& project, const std::string& path) {
  const auto it = _table.find(key(project, path));
  if (it != _table.end()) return &it->second;
  counts& n = _counts[project];
  if (n.entries >= kEntryCap) return nullptr;
  ++n.entries;
  entry& e = _table[key(project, path)];
  // Numbers start at 1 and run across all projects, so one project's list can have gaps.
  e.number = ++_seq;
  // The pointer stays valid while other entries come and go, since unordered_map does not move its
  // elements.
  return &e;
}

void pending_relay::wish(const std::string& project, const std::string& path) { find_or_add(project, path); }

bool pending_relay::park(const std::string& project, const std::string& path, https_connection& c) {
  if (_stopped || _front.stopping()) return false;
  // Tested before find_or_add(), so a request refused here leaves no new wish behind.
  if (_counts[project].parked >= kParkedCap) return false;
  entry* e = find_or_add(project, path);
  if (!e) return false;
  e->waiting.push_back(c.shared_from_this());
  ++_counts[project].parked;
  // leave() finds the entry by the connection's address, which allows one parked request per
  // connection.
  _where.emplace(&c, key(project, path));
  c.hold(_front.limits.park_time, [this, conn = &c] { leave(*conn); });
  return true;
}

void pending_relay::leave(https_connection& c) {
  const auto where = _where.find(&c);
  if (where == _where.end()) return;
  const auto it = _table.find(where->second);
  // A copy, because erasing where destroys the key it is taken from.
  const std::string project = where->second.first;
  _where.erase(where);
  if (it == _table.end()) return;
  auto& waiting = it->second.waiting;
  const auto pos = std::find_if(waiting.begin(), waiting.end(), [&c](const auto& w) { return w.get() == &c; });
  if (pos == waiting.end()) return;
  waiting.erase(pos);
  forget_waiting(project, 1);
}

void pending_relay::forget_waiting(const std::string& project, std::size_t n) {
  const auto it = _counts.find(project);
  // The min keeps the unsigned count from wrapping below zero.
  if (it != _counts.end()) it->second.parked -= std::min(n, it->second.parked);
}

void pending_relay::dispatch(const std::string& project, const std::string& path, const std::string& file) {
  const auto it = _table.find(key(project, path));
  if (it == _table.end() || it->second.waiting.empty()) return;
  // The bookkeeping is cleared before the answers are posted, so a leave() in between finds
  // nothing to undo. The entry and its number stay for list().
  auto waiting = std::move(it->second.waiting);
  it->second.waiting.clear();
  forget_waiting(project, waiting.size());
  for (const auto& c : waiting) _where.erase(c.get());
  // Newest first, as the chain of parked requests runs.
  for (auto c = waiting.rbegin(); c != waiting.rend(); ++c)
    boost::asio::post(_front.home, [front = &_front, conn = std::move(*c), file] {
      conn->answer([&] { return handle_data_request_impl(conn->req(), file, front->env.server_name); });
    });
}

void pending_relay::list(const std::string& project, std::ostream& out, std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, decltype(_table)::iterator>> mine;
  for (auto it = _table.begin(); it != _table.end(); ++it)
    if (it->first.first == project) mine.emplace_back(it->second.number, it);
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, it] : mine) {
    // With n = 5, an idle entry 3 is erased, while 4 with a waiting request and an idle 7 are
    // listed. n = 0 erases nothing, as it is below the first number.
    if (number > n || !it->second.waiting.empty()) {
      out << number << ':' << it->first.second << '\n';
    } else {
      --_counts[project].entries;
      _table.erase(it);
    }
  }
}

void pending_relay::schedule_future_gets(const request& req, std::string_view target) {
  constexpr std::string_view kData = "/api/data/";
  std::string buffer;
  for (const auto& f : req) {
    if (sv(f.name_string()) != "TulkWillGet") continue;
    const std::string_view named = resolve_rel_path(buffer, target, sv(f.value()));
    if (named.size() <= kData.size() || !named.starts_with(kData)) continue;
    // The slash before the project is kept: "/api/data/p/a.png" is parsed as "/p/a.png".
    std::string project, path;
    if (!parse_http_args(named.substr(kData.size() - 1), project, path)) continue;
    if (project.empty() || path.empty() || !safe_data_path(project) || !safe_data_path(path)) continue;
    if (!_front.env.image_data(project, path, true).empty()) continue;
    // Keeps hints from making entries and counters for projects that do not exist.
    if (!project_reader(_front.env, project)) continue;
    wish(project, path);
  }
}

void pending_relay::stop() {
  _stopped = true;
  for (auto& [k, e] : _table) {
    for (auto& conn : e.waiting)
      boost::asio::post(_front.home, [front = &_front, conn = std::move(conn)] {
        conn->answer([&] { return http_unavailable(conn->req(), front->env.server_name); });
      });
    e.waiting.clear();
  }
  _where.clear();
  _counts.clear();
  // Entries outlive the stop, so their counts are rebuilt from _table, while the parked counts
  // begin at zero again.
  for (const auto& [k, e] : _table) ++_counts[k.first].entries;
}

}  // namespace tulk::http_PRIV
