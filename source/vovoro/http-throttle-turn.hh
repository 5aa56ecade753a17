// tulk::http_PRIV::take_turn: an HTTP request's wait for its password
// check's turn at a login throttle. While the throttle holds the key or the
// address back the request waits on timers of its loop, so no thread is
// held; the wait goes in steps of kLookEvery, so that a peer that leaves
// (the request is dropped) or a stop ends it soon.
//
// The request is a movable object that takes itself along:
//   login_throttle& throttle(); std::string_view key();
//   boost::asio::ip::address peer(); clock::time_point since();
//   executor where();  // the loop it is handled on
//   https_connection& connection(); bool stopping();
//   void admitted(login_throttle::ticket&&) &&;  // its turn: check now
//   void held_back(clock::time_point next) &&;   // the turn is past kLongestHold
//   void stopped() &&;                           // a stop came while it waited
//
// Threads: the request's loop.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "vovoro/http-connection.hh"
#include "vovoro/login-throttle.hh"

namespace tulk::http_PRIV {

template <class Request>
void take_turn(Request r);

namespace throttle_turn_PRIV {

template <class Request>
void wait_until(Request r, login_throttle::clock::time_point at) {
  using clock = login_throttle::clock;
  const clock::time_point step = std::min(at, clock::now() + login_throttle::kLookEvery);
  auto timer = std::make_shared<boost::asio::steady_timer>(r.where(), step);
  timer->async_wait([r = std::move(r), timer, at](const error_code&) mutable {
    // Dropping the last hold on the connection closes it.
    if (r.connection().peer_gone()) return;
    if (r.stopping()) return std::move(r).stopped();
    if (clock::now() < at) return wait_until(std::move(r), at);
    take_turn(std::move(r));
  });
}

}  // namespace throttle_turn_PRIV

template <class Request>
void take_turn(Request r) {
  login_throttle::turn t = r.throttle().take(r.key(), r.peer());
  if (t.admitted) return std::move(r).admitted(std::move(t.admitted));
  if (t.retry_at - r.since() > login_throttle::kLongestHold) return std::move(r).held_back(t.retry_at);
  throttle_turn_PRIV::wait_until(std::move(r), t.retry_at);
}

}  // namespace tulk::http_PRIV
