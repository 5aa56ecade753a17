// The API under "/api/": the table of names and their handlers, the
// router, and the answers every handler builds.
//
// The name is the text after "/api/" up to the next "/" (compared byte by
// byte, nothing decoded); the rest of the target, from that "/", becomes
// the connection's api_rest (see parse_http_args, http-args.hh). An
// unknown name gets the 500 page. A handler returns its answer, or none
// when it answers later through the connection (work on the pool).
//
// Answers built in memory: status 200 or 500, `Server`, Content-Type
// "application/json" whatever the body, Set-Cookie where the login says,
// the keep-alive state, Content-Length. Failures reported in words are
// bodies of 200 answers; a request the API cannot take gets the 500 page,
// one without the needed login or rank the 401.
//
// Threads: the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/future.hh"

#include "vovoro/http-relay.hh"
#include "vovoro/http-response.hh"
#include "vovoro/http-stats.hh"

namespace tulk {
class vovoro_env;
}

namespace tulk::http_PRIV {

// What a request whose body is still to come may send; checking: the
// credential's password is being checked, the connection hears later.
enum class body_admission { normal, upload, refused, checking };

// s as a JSON string: quoted, with '"', '\' and bytes below 0x20 escaped.
std::string json_string(std::string_view s);

// The outcome of an upload job: status and body.
struct worded_status {
  http::status status = http::status::ok;
  std::string body;
  bool created = false;  // the upload made its project
};

// Removes the files of uploads that a crash cut short (they wait under a
// temporary name in the data folder's ".incoming"); at start, before any
// upload. Returns how many.
std::size_t remove_cut_uploads(const vovoro_env& env);

// One "name:number" entry of a tier or stage change.
struct name_number {
  std::string name;
  std::uint32_t number = 0;
};

class http_api {
 public:
  using handler = std::unique_ptr<HttpResponse> (http_api::*)(https_connection&);

  explicit http_api(http_front& front);

  void handle_api_request(https_connection& c);
  // A data PUT whose Basic credential opens its project may send a large
  // body; one without gets the 401 (http-data.cc). Runs on the
  // connection's loop.
  body_admission admit_body(https_connection& c);
  // Graceful stop: parked downloads get 503.
  void stop() { _relay.stop(); }

  // Accounts and projects (http-accounts.cc; the login: http-login.cc).
  std::unique_ptr<HttpResponse> handle_http_login(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_register(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_chtier(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_chstage(https_connection& c);

  // Catalogs, image data and the pending list (http-data.cc).
  std::unique_ptr<HttpResponse> handle_http_catalog(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_data(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_pending(https_connection& c);

  // Statistics, ranking and progress (http-stats.cc).
  std::unique_ptr<HttpResponse> handle_http_stats(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_proofread_stats(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_rank(https_connection& c);
  std::unique_ptr<HttpResponse> handle_http_progress(https_connection& c);

 private:
  friend class web_login;  // answers a login once the throttle lets it through

  // An in-memory answer; cookie: the value of a Set-Cookie field, or none.
  std::unique_ptr<HttpResponse> api_answer(const request& req, std::string&& body,
                                           std::string_view cookie = {}) const;
  std::unique_ptr<HttpResponse> server_err(const request& req) const;
  std::unique_ptr<HttpResponse> unauthorized(const request& req) const;
  // The entries of a change by root or an administrator, and the caller's
  // tier; otherwise the refusal (401 without such a login, 500 for another
  // method or a malformed body).
  std::unique_ptr<HttpResponse> admin_request(https_connection& c, std::vector<name_number>& entries,
                                              std::uint32_t& caller);
  // Answers, when done, with the job's text (200), 401 for none, or the
  // 500 page for a failure.
  void reply_when_done(https_connection& c, future<std::optional<std::string>>&& done);

  // An in-memory answer of another status, Content-Type as api_answer's.
  std::unique_ptr<HttpResponse> api_status(const request& req, http::status status, std::string&& body) const;
  // The request's Basic credential for project: none (nullopt), the one
  // this connection has shown to open it (an empty password), or the
  // password still to check.
  struct project_credential {
    std::string value;  // of the Authorization field
    std::string password;
    bool shown = false;
  };
  std::optional<project_credential> credential_for(https_connection& c, const std::string& project) const;
  // The answer of then() once the request's Basic credential opens project
  // (checked on the pool at the project throttle's pace, unless shown on
  // this connection already); otherwise the refusal. None while checking.
  using answer_job = std::function<std::unique_ptr<HttpResponse>(https_connection&)>;
  std::unique_ptr<HttpResponse> with_credential(https_connection& c, const std::string& project, answer_job then);
  std::unique_ptr<HttpResponse> data_get(https_connection& c, const std::string& project, const std::string& path);
  std::unique_ptr<HttpResponse> data_put(https_connection& c, const std::string& project, std::string&& path);
  // The upload's job, once its credential has opened the project.
  std::unique_ptr<HttpResponse> data_store(https_connection& c, const std::string& project, std::string&& path);
  std::unique_ptr<HttpResponse> catalog_put(https_connection& c, std::string&& project, std::string&& password);
  // The catalog's job, once the password has been let through.
  std::unique_ptr<HttpResponse> catalog_write(https_connection& c, std::string&& project, std::string&& password);
  // The answers once an upload's job is done: a catalog upload that made
  // its project answers once the project's repository is loaded (nullptr
  // until then); a data upload also answers the requests parked on its file.
  std::unique_ptr<HttpResponse> catalog_written(https_connection& c, std::string&& project,
                                                likely<worded_status>&& r);
  std::unique_ptr<HttpResponse> data_written(const request& req, const std::string& project, const std::string& path,
                                             const std::string& file, likely<worded_status>&& r);
  // The figures of one loaded repository, from the arguments project,
  // from and to (stats, proofread-stats).
  using repository_job = std::string (*)(const vovoro_model&, std::uint64_t from, std::uint64_t to);
  std::unique_ptr<HttpResponse> repository_stats(https_connection& c, std::string_view name, repository_job make);
  // The server-wide figures (rank, progress), refreshed first when old.
  std::unique_ptr<HttpResponse> server_wide_stats(https_connection& c, std::string_view name,
                                                  std::string (*text)(const vovoro_stats&));

  http_front& _front;
  std::unordered_map<std::string, handler> _handlers;
  pending_relay _relay;
  stats_service _stats;
};

}  // namespace tulk::http_PRIV
