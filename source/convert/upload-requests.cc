/*
 * Builds ready-to-run sessions for storing a catalog, storing a job's file and asking for a
 * pending entry. Each function moves the callback, and the body if there is one, into a new
 * session, then fills in the verb and target; sending is left to whoever runs the returned
 * session.
 */
#include "convert/upload-requests.hh"

#include <boost/beast/http/verb.hpp>

namespace tulk::convert {

namespace http = boost::beast::http;

std::shared_ptr<network_helper::session> catalog_put(const api_account& a, tulk::mem_file text,
                                                     network_helper::session::put_callback cb) {
  auto s = std::make_shared<network_helper::session>(std::move(text), std::move(cb));
  s->put_req.method(http::verb::put);
  // The password travels as the last path segment, so this request sets no authorization header,
  // unlike the other two.
  s->put_req.target(api_target(a.prefix, {"catalog", a.repo, a.password}));
  return s;
}

std::shared_ptr<network_helper::session> data_put(const api_account& a, const job_id& id, tulk::mem_file file,
                                                  network_helper::session::put_callback cb) {
  auto s = std::make_shared<network_helper::session>(std::move(file), std::move(cb));
  s->put_req.method(http::verb::put);
  s->put_req.target(api_target(a.prefix, {"data", a.repo, id.format()}, true));
  s->put_req.set(http::field::authorization, basic_auth(a.repo, a.password));
  return s;
}

std::shared_ptr<network_helper::session> pending_get(const api_account& a, std::uint64_t seq,
                                                     network_helper::session::get_callback cb) {
  auto s = std::make_shared<network_helper::session>(std::move(cb));
  s->get_req.method(http::verb::get);
  s->get_req.target(api_target(a.prefix, {"pending", a.repo, std::to_string(seq)}));
  s->get_req.set(http::field::authorization, basic_auth(a.repo, a.password));
  return s;
}

}  // namespace tulk::convert
