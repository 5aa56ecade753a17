/*
 * Builds responses from a request, the server name and a few values, keeping no state between
 * calls. The HTML errors run through html_error(), which fills error_page() with the status's
 * standard phrase; the other answers set their own headers. Answers are wrapped by
 * make_http_response(), except that of redirect_to_https(), whose caller serializes the bare
 * message itself.
 */
#include "vovoro/http-pages.hh"

#include <algorithm>
#include <cstdint>
#include <string>

#include "corelib/print.hh"

namespace tulk::http_PRIV {

namespace {

std::unique_ptr<HttpResponse> html_error(const request& req, std::string_view server, http::status status,
                                         bool last = false) {
  auto res = start_response<http::string_body>(req, server, status);
  res.set(http::field::content_type, "text/html");
  const std::string_view reason = sv(http::obsolete_reason(status));
  finish_response(res, req, error_page(static_cast<unsigned>(status), reason));
  // Comes after finish_response() so that last has the final say on keep-alive.
  if (last) res.keep_alive(false);
  return make_http_response(std::move(res));
}

}  // namespace

// reason goes into the markup as it stands, so it must be plain text without HTML characters. Code
// 404 with "Not Found" gives the title "404 Not Found" and the heading "Not Found".
std::string error_page(unsigned code, std::string_view reason) {
  return str_glue("<!DOCTYPE html>\n<html>\n<head>\n<link rel=\"icon\" href=\"favicon.png\" type=\"image/png\">\n"
                  "<meta charset=\"UTF-8\">\n<title>",
                  code, ' ', reason, "</title>\n</head><body>\n<h1>", reason, "</h1>\n</body>\n</html>\n")
      .str();
}

std::unique_ptr<HttpResponse> http_bad_request(const request& req, std::string_view server, bool last) {
  return html_error(req, server, http::status::bad_request, last);
}

std::unique_ptr<HttpResponse> http_not_found(const request& req, std::string_view server) {
  return html_error(req, server, http::status::not_found);
}

std::unique_ptr<HttpResponse> http_server_err(const request& req, std::string_view server, bool last) {
  return html_error(req, server, http::status::internal_server_error, last);
}

std::unique_ptr<HttpResponse> http_unavailable(const request& req, std::string_view server) {
  auto res = start_response<http::empty_body>(req, server, http::status::service_unavailable);
  res.set(http::field::retry_after, "5");
  res.keep_alive(false);
  res.content_length(0);
  return make_http_response(std::move(res));
}

std::unique_ptr<HttpResponse> http_unauthorized(const request& req, std::string_view server) {
  auto res = start_response<http::empty_body>(req, server, http::status::unauthorized);
  res.set(http::field::www_authenticate, "Bearer realm=\"example\"");
  res.keep_alive(req.keep_alive());
  // The connection may stay open, so the explicit length 0 tells the client that the answer ends
  // with its header.
  res.content_length(0);
  return make_http_response(std::move(res));
}

std::unique_ptr<HttpResponse> http_too_many_attempts(const request& req, std::string_view server,
                                                     std::chrono::steady_clock::duration wait, bool last) {
  auto res = start_response<http::string_body>(req, server, http::status::too_many_requests);
  res.set(http::field::content_type, "application/json");
  // Rounds up, so a client that obeys does not come back early: 1.2 s gives 2. A turn already past
  // gives 0 or less, which the next line lifts to 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  res.set(http::field::retry_after, std::to_string(std::max<std::int64_t>(seconds, 1)));
  finish_response(res, req, std::string("Too many failed logins; try again later."));
  if (last) res.keep_alive(false);
  return make_http_response(std::move(res));
}

std::unique_ptr<HttpResponse> http_redirect(const request& req, std::string_view server, std::string_view location) {
  auto res = start_response<http::empty_body>(req, server, http::status::found);
  res.set(http::field::location, bsv(location));
  res.content_length(0);
  return make_http_response(std::move(res));
}

// Tiers 0 and 1 get the admin page, 2 and 3 the index, 4 and up the locked page. Null has to be
// tested first, as the later tests read through the pointer.
std::string_view root_location(const std::uint32_t* tier) {
  if (!tier) return "/login.html";
  if (*tier >= 4) return "/locked.html";
  if (*tier < 2) return "/admin.html";
  return "/index.html";
}

http::response<http::string_body> redirect_to_https(const request& req, std::string_view server) {
  auto res = start_response<http::string_body>(req, server, http::status::moved_permanently);
  res.set(http::field::location, str_glue("https://", sv(req[http::field::host]), '/').str());
  // Sets Content-Length to 0 for the empty string body.
  res.prepare_payload();
  return res;
}

}  // namespace tulk::http_PRIV
