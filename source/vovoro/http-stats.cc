/*
 * Turns statistics requests into texts that are made on the pool and shared between requests. A
 * handler checks its request, builds a key and a job, and passes both to the service, which
 * replies from a kept text, joins a job under way or starts one. The job's result comes back to
 * the home loop, where it is kept on success and sent to every connection waiting under that key.
 * Server-wide jobs first refresh the figures if they are old, then print them.
 */
#include "vovoro/http-stats.hh"

#include <ctime>
#include <sstream>

#include "corelib/commit.hh"
#include "corelib/print.hh"
#include "vovoro/delta-stats.hh"
#include "vovoro/env.hh"
#include "vovoro/http-api.hh"
#include "vovoro/http-args.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk::http_PRIV {

namespace {

// "{"time":"<local time of the refresh>","<list>":["
void put_time(std::ostream& out, std::uint64_t last_update, std::string_view list) {
  const std::time_t t = std::chrono::system_clock::to_time_t(from_timestamp(last_update));
  std::tm tm{};
  char buf[128];
  std::size_t n = 0;
  // n stays 0 when the conversion fails or the text does not fit, and the time then reads ERR.
  // localtime_r fills our own tm, so jobs on several pool threads share no static buffer.
  if (localtime_r(&t, &tm)) n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  out << "{\"time\":\"" << (n ? std::string_view(buf, n) : std::string_view("ERR")) << "\",\"" << list << "\":[";
}

std::unique_ptr<HttpResponse> json_ok(const request& req, std::string_view server, std::string text) {
  auto res = start_response<http::string_body>(req, server, http::status::ok);
  res.set(http::field::content_type, "application/json");
  finish_response(res, req, std::move(text));
  return make_http_response(std::move(res));
}

// Serves as the version of the server-wide texts. Counting the models as well makes a newly loaded
// empty repository show: two with 10 and 5 commits give 17, a third without commits gives 18.
std::uint64_t all_commits(const model_list& models) {
  std::uint64_t n = models.size();
  for (const auto& [name, m] : models) n += m->num_commits();
  return n;
}

}  // namespace

// Six significant digits at most: 0.5 stays 0.5, 1234567 becomes 1.23457e+06.
std::string score_text(double v) {
  std::ostringstream out;
  out << v;
  return std::move(out).str();
}

namespace {

// {"time":...,"<name>":[<elements>]}, under the results mutex.
template <class List, class Put>
std::string figures_text(const vovoro_stats& stats, const List& list, std::string_view name, Put put) {
  std::ostringstream out;
  // Held from the time to the last element, so that both come from the same refresh; put therefore
  // runs with the mutex held.
  std::lock_guard lock(stats.results_mtx);
  put_time(out, stats.last_update, name);
  const char* sep = "";
  for (const auto& e : list) {
    out << sep;
    put(out, e);
    sep = ",";
  }
  out << "]}";
  return std::move(out).str();
}

}  // namespace

std::string rank_text(const vovoro_stats& stats) {
  return figures_text(stats, stats.users, "ranks", [](std::ostream& out, const vovoro_stats::PerUser& u) {
    out << "{\"u\":" << json_string(u.name) << ",\"sd\":" << score_text(u.score_day)
        << ",\"sdpr\":" << u.nexamined_day << ",\"sdrep\":" << u.nprops_day << ",\"sm\":" << score_text(u.score_month)
        << ",\"rd\":" << u.rank_day << ",\"rm\":" << u.rank_month << '}';
  });
}

std::string progress_text(const vovoro_stats& stats) {
  return figures_text(stats, stats.groups, "stats", [](std::ostream& out, const vovoro_stats::PerGrp& g) {
    out << "{\"g\":" << json_string(g.name) << ",\"nn\":" << g.nnodes << ",\"nnr\":" << g.nunexamined
        << ",\"nt\":" << g.nends << ",\"ntr\":" << g.nopen << ",\"c\":" << g.ncommits << ",\"cd\":" << g.ntoday
        << ",\"cm\":" << g.nmonth << '}';
  });
}

stats_service::stats_service(http_front& front) : figures(std::make_unique<vovoro_stats>()), _front(front) {}

// Defined here because the header only declares vovoro_stats, and the unique_ptr needs the
// complete type to delete it.
stats_service::~stats_service() = default;

void stats_service::maybe_update(const model_list& models) {
  std::uint64_t last = 0;
  {
    // The lock covers this read alone, not the walk over the models below.
    std::lock_guard lock(figures->results_mtx);
    last = figures->last_update;
  }
  // Figures up to 60 s old are used again, and a text made from them is kept for nearly 60 s more,
  // so with no new commits an answer can show figures almost two minutes old.
  if (std::chrono::system_clock::now() - from_timestamp(last) <= kKeep) return;
  for (const auto& [name, model] : models) figures->update(name, *model);
  figures->update_end();
}

void stats_service::answer(https_connection& c, std::string&& key, std::uint64_t commits, job&& make) {
  const auto it = _kept.find(key);
  // Both must hold: a text made at 500 commits is passed over at 501, however young it is.
  if (it != _kept.end() && it->second.commits == commits &&
      std::chrono::steady_clock::now() - it->second.made < kKeep) {
    return c.write_response(json_ok(c.req(), _front.env.server_name, it->second.text));
  }
  auto& waiting = _waiting[key];
  // The shared pointer keeps the connection alive until deliver answers it. The first one in the
  // list starts the job; later ones join it even when their own commit count is newer.
  waiting.push_back(c.shared_from_this());
  if (waiting.size() > 1) return;  // the job under way answers it too
  run_on_pool(_front.pool, _front.home, std::move(make))
      .async_wait(_front.home, [this, key = std::move(key), commits](likely<std::string>&& r) mutable {
        deliver(key, commits, std::move(r));
      });
}

void stats_service::deliver(const std::string& key, std::uint64_t commits, likely<std::string>&& r) {
  // Taken out before anything is answered, so a request that comes later finds the kept text or
  // starts a job of its own instead of joining a finished list.
  auto waiting = std::move(_waiting[key]);
  _waiting.erase(key);
  if (r.has_value()) {
    // Every distinct range is a new key: keep the table small.
    if (_kept.size() >= kKeptCap) {
      const auto now = std::chrono::steady_clock::now();
      // Expired texts go first; if 256 fresh ones remain, all are dropped, so the insertion below
      // never takes the table past the cap.
      std::erase_if(_kept, [now](const auto& k) { return now - k.second.made >= kKeep; });
      if (_kept.size() >= kKeptCap) _kept.clear();
    }
    // Kept under the count read before the job began: commits that arrived meanwhile make the next
    // request compute again. A failure is not kept, so the next request tries anew.
    _kept[key] = {commits, std::chrono::steady_clock::now(), r.get()};
  } else {
    try {
      // Called only for its throw, which gives the log the error's text.
      r.value();
    } catch (const std::exception& e) {
      print("stats failed: ", e.what());
    } catch (...) {
    }
  }
  // The text is shared but each message is built from its own request, whose version and
  // keep-alive state may differ.
  for (const auto& conn : waiting)
    conn->answer([&] {
      const request& req = conn->req();
      if (!r.has_value()) return http_server_err(req, _front.env.server_name);
      return json_ok(req, _front.env.server_name, r.get());
    });
}

std::unique_ptr<HttpResponse> http_api::repository_stats(https_connection& c, std::string_view name,
                                                         repository_job make) {
  const request& req = c.req();
  std::string project;
  std::uint64_t from = 0, to = 0;
  // The bounds protect the narrowing to 32 bits in the proofreading job, where 4294967296 would
  // turn into 0.
  if (req.method() != http::verb::get || !parse_http_args(c.api_rest, project, nullptr, from, to) ||
      to > UINT32_MAX || from > UINT32_MAX)
    return server_err(req);
  auto model = _front.repos.find ? _front.repos.find(project) : nullptr;
  if (!model) return server_err(req);
  // The line breaks keep the numbers apart: without them, 1 to 23 and 12 to 3 would both end in
  // 123.
  std::string key = std::string(name) + '\n' + project + '\n' + std::to_string(from) + '\n' + std::to_string(to);
  // The job's copy of the shared pointer keeps the model alive while the pool works on it.
  _stats.answer(c, std::move(key), model->num_commits(), [model, make, from, to] { return make(*model, from, to); });
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::server_wide_stats(https_connection& c, std::string_view name,
                                                          std::string (*text)(const vovoro_stats&)) {
  const request& req = c.req();
  if (req.method() != http::verb::get || !req.body().empty()) return server_err(req);
  model_list models = _front.repos.all ? _front.repos.all() : model_list();
  // Counted in a statement of its own, since the capture below moves the list away and the order
  // in which arguments are evaluated is not fixed.
  const std::uint64_t commits = all_commits(models);
  _stats.answer(c, std::string(name), commits, [this, text, models = std::move(models)] {
    _stats.maybe_update(models);
    return text(*_stats.figures);
  });
  // Null because the service writes to the connection itself, now or when the job ends.
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::handle_http_stats(https_connection& c) {
  return repository_stats(c, "stats", [](const vovoro_model& m, std::uint64_t from, std::uint64_t) {
    return m.get_stats(from);
  });
}

std::unique_ptr<HttpResponse> http_api::handle_http_proofread_stats(https_connection& c) {
  return repository_stats(c, "proofread-stats", [](const vovoro_model& m, std::uint64_t from, std::uint64_t to) {
    return m.get_proofread_stats(commit_id(static_cast<std::uint32_t>(from)), commit_id(static_cast<std::uint32_t>(to)));
  });
}

std::unique_ptr<HttpResponse> http_api::handle_http_rank(https_connection& c) {
  return server_wide_stats(c, "rank", &rank_text);
}

std::unique_ptr<HttpResponse> http_api::handle_http_progress(https_connection& c) {
  return server_wide_stats(c, "progress", &progress_text);
}

}  // namespace tulk::http_PRIV
