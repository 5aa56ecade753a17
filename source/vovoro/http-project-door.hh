// The password of a project, from an HTTP Basic credential (data uploads,
// the pending list) or the target of a catalog upload that replaces the
// catalog, checked at the pace of the front's project throttle:
// refused checks count per project, a missing one like an existing one,
// and per peer address, with the rules of the login throttle; a right
// password clears its project's count. The check runs on the worker pool
// and costs as much for a missing project as for a wrong password. While
// the throttle holds the project or the address back, the check waits on
// timers of the loop that asked, holding no thread; past the longest hold
// it is answered 429, unchecked.
//
// Threads: call on the loop that handles the request (the connection's own
// for an upload's header, the main loop for the API); the verdict comes
// back there.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vovoro/http-response.hh"
#include "vovoro/login-throttle.hh"

namespace tulk::http_PRIV {

class http_front;
class https_connection;

struct door_verdict {
  enum kind { opened, refused, held_back, stopping, failed } outcome = refused;
  login_throttle::clock::time_point retry_at{};  // held_back: the next turn
};

// Checks password for project, for the request c is handling; done runs
// on `where` with the verdict. The door holds the connection meanwhile;
// when the peer leaves during a wait, it drops done and the connection.
void check_project_password(http_front& front, https_connection& c, boost::asio::io_context::executor_type where,
                            std::string project, std::string password,
                            std::function<void(const door_verdict&)> done);

// The answer to a verdict other than opened, ending the
// connection: 401 asking for Basic (refused), 429 with Retry-After (held
// back), 503 (stopping), the 500 page (failed).
std::unique_ptr<HttpResponse> door_refusal(const request& req, std::string_view server, const door_verdict& v);

// 401 asking for the project's Basic credential, no body; last: the
// connection ends after it.
std::unique_ptr<HttpResponse> basic_unauthorized(const request& req, std::string_view server, bool last);

}  // namespace tulk::http_PRIV
