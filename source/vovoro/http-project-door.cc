/*
 * Checks a project password under the throttle and turns the verdict into an answer.
 * check_project_password() hands a project_door to take_turn(); once admitted, the door sends the
 * check to the pool, and the result comes back on _where, where done gets the verdict. For a
 * verdict other than opened, door_refusal() builds the response.
 */
#include "vovoro/http-project-door.hh"

#include <string_view>
#include <utility>

#include "corelib/print.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-data-auth.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/http-throttle-turn.hh"
#include "vovoro/pool-job.hh"

namespace tulk::http_PRIV {

namespace {

using executor = boost::asio::io_context::executor_type;
using clock = login_throttle::clock;

// One check from its turn (take_turn) to its verdict.
class project_door {
 public:
  // c must already be owned by a shared pointer, or shared_from_this() throws. front is kept as a
  // bare pointer and has to outlive the check.
  project_door(http_front& front, https_connection& c, executor where, std::string project, std::string password,
               std::function<void(const door_verdict&)> done)
      : _front(&front), _conn(c.shared_from_this()), _where(where), _project(std::move(project)),
        _password(std::move(password)), _done(std::move(done)), _peer(c.peer_address()) {}

  login_throttle& throttle() const { return *_front->project_throttle; }
  std::string_view key() const { return _project; }
  const boost::asio::ip::address& peer() const { return _peer; }
  clock::time_point since() const { return _since; }
  executor where() const { return _where; }
  https_connection& connection() const { return *_conn; }
  bool stopping() const { return _front->stopping(); }

  // The three endings are callable on an rvalue only, as each uses the door up.
  void admitted(login_throttle::ticket&& ticket) && { std::move(*this).check(std::move(ticket)); }
  void held_back(clock::time_point next) && { finish({door_verdict::held_back, next}); }
  void stopped() && { finish({door_verdict::stopping}); }

 private:
  void check(login_throttle::ticket&& ticket) && {
    // The job owns its strings, so the worker thread never touches the door; env is a reference
    // and must live until the job has run.
    auto job = [&env = _front->env, project = _project, password = std::move(_password)] {
      return project_password_opens(env, project, password);
    };
    // Door and ticket move into the callback, which keeps the connection and the throttle's ticket
    // alive until the result is in.
    run_on_pool(_front->pool, _where, std::move(job))
        .async_wait(_where, [self = std::move(*this), ticket = std::move(ticket)](likely<bool>&& r) mutable {
          if (!r.has_value()) {
            print("project password check failed: ", failure_text(r));
            return self.finish({door_verdict::failed});  // the ticket counts it as refused
          }
          if (!r.get()) {
            // Counted before finish(), so that a new check started from done already meets the
            // updated throttle.
            ticket.refused();
            return self.finish({door_verdict::refused});
          }
          ticket.opened();
          self.finish({door_verdict::opened});
        });
  }

  void finish(const door_verdict& v) const { _done(v); }

  http_front* _front;
  std::shared_ptr<https_connection> _conn;
  executor _where;
  std::string _project, _password;
  std::function<void(const door_verdict&)> _done;
  boost::asio::ip::address _peer;
  // Taken when the door is built, so since() includes the time spent waiting for a turn.
  clock::time_point _since = clock::now();
};

}  // namespace

void check_project_password(http_front& front, https_connection& c, executor where, std::string project,
                            std::string password, std::function<void(const door_verdict&)> done) {
  take_turn(project_door(front, c, where, std::move(project), std::move(password), std::move(done)));
}

std::unique_ptr<HttpResponse> basic_unauthorized(const request& req, std::string_view server, bool last) {
  auto res = start_response<http::empty_body>(req, server, http::status::unauthorized);
  res.set(http::field::www_authenticate, "Basic realm=\"tulk\"");
  res.keep_alive(last ? false : req.keep_alive());
  res.content_length(0);
  return make_http_response(std::move(res));
}

// Not meant for opened, which would fall to the default and be answered with 401.
std::unique_ptr<HttpResponse> door_refusal(const request& req, std::string_view server, const door_verdict& v) {
  switch (v.outcome) {
    case door_verdict::held_back:
      // retry_at may have passed by now; http_too_many_attempts() raises a zero or negative wait
      // to 1 second.
      return http_too_many_attempts(req, server, v.retry_at - clock::now(), true);
    case door_verdict::stopping:
      return http_unavailable(req, server);
    case door_verdict::failed:
      return http_server_err(req, server, true);
    default:
      return basic_unauthorized(req, server, true);
  }
}

}  // namespace tulk::http_PRIV
