// The fixed answers of the HTTP side: the HTML error pages (400, 404,
// 500), the bodiless 401 and 503, the 429 of held-back passwords, the 302 of the site root and the 301 that sends a
// plain-HTTP client to HTTPS. Each follows the conventions of
// http-response.hh, except that redirects carry no keep-alive state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vovoro/http-response.hh"

namespace tulk::http_PRIV {

// The ten-line page of an error: status code and reason in the title, the
// reason as heading.
std::string error_page(unsigned code, std::string_view reason);

// last: the answer ends the connection, whatever the request asked.
std::unique_ptr<HttpResponse> http_bad_request(const request& req, std::string_view server, bool last = false);
std::unique_ptr<HttpResponse> http_not_found(const request& req, std::string_view server);
std::unique_ptr<HttpResponse> http_server_err(const request& req, std::string_view server, bool last = false);
// 503 with Retry-After 5, no body, ending the connection.
std::unique_ptr<HttpResponse> http_unavailable(const request& req, std::string_view server);
// 401 with `WWW-Authenticate: Bearer realm="example"` and no body.
std::unique_ptr<HttpResponse> http_unauthorized(const request& req, std::string_view server);
// 429 for a password check that the throttle holds back: Retry-After with
// the whole seconds until its next turn (at least 1), Content-Type
// "application/json" and a line that says so.
std::unique_ptr<HttpResponse> http_too_many_attempts(const request& req, std::string_view server,
                                                     std::chrono::steady_clock::duration wait, bool last = false);
// 302 to location, unchanged.
std::unique_ptr<HttpResponse> http_redirect(const request& req, std::string_view server, std::string_view location);

// The page that fits a web login of this tier at the site root; none:
// no login.
std::string_view root_location(const std::uint32_t* tier);

// 301 to "https://<Host>/" for a plain-HTTP request.
http::response<http::string_body> redirect_to_https(const request& req, std::string_view server);

}  // namespace tulk::http_PRIV
