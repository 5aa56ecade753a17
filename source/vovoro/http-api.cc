/*
 * Routes API requests to member handlers and builds the in-memory answers they share. The
 * constructor fills the name table; handle_api_request splits the target, leaves the remainder on
 * the connection and calls the handler through its member pointer. A null result means the handler
 * has taken over the answer, as those that end in reply_when_done do, so nothing is written here.
 */
#include "vovoro/http-api.hh"

#include <cstdio>

#include "vovoro/env.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"

namespace tulk::http_PRIV {

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20; the
    // cast lets UTF-8 through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

http_api::http_api(http_front& front) : _front(front), _relay(front), _stats(front) {
  _handlers.max_load_factor(1.0);
  _handlers = {
      {"login", &http_api::handle_http_login},
      {"register", &http_api::handle_http_register},
      {"chtier", &http_api::handle_http_chtier},
      {"chstage", &http_api::handle_http_chstage},
      {"catalog", &http_api::handle_http_catalog},
      {"data", &http_api::handle_http_data},
      {"pending", &http_api::handle_http_pending},
      {"stats", &http_api::handle_http_stats},
      {"proofread-stats", &http_api::handle_http_proofread_stats},
      {"rank", &http_api::handle_http_rank},
      {"progress", &http_api::handle_http_progress},
  };
}

void http_api::handle_api_request(https_connection& c) {
  const std::string_view target = sv(c.req().target());
  // substr throws on a target shorter than five characters, so the caller must have matched the
  // prefix. "/api/data/p/x" gives the name "data" and the rest "/p/x"; the slash stays because
  // parse_http_args requires it.
  const std::string_view rest = target.substr(5);  // after "/api/"
  const std::size_t slash = rest.find('/');
  const std::string_view name = rest.substr(0, slash);
  c.api_rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const auto it = _handlers.find(std::string(name));
  if (it == _handlers.end()) return c.write_response(server_err(c.req()));
  if (auto answer = (this->*it->second)(c)) c.write_response(std::move(answer));
}

std::unique_ptr<HttpResponse> http_api::api_answer(const request& req, std::string&& body,
                                                   std::string_view cookie) const {
  auto res = start_response<http::string_body>(req, _front.env.server_name, http::status::ok);
  res.set(http::field::content_type, "application/json");
  if (!cookie.empty()) res.set(http::field::set_cookie, bsv(cookie));
  finish_response(res, req, std::move(body));
  return make_http_response(std::move(res));
}

std::unique_ptr<HttpResponse> http_api::api_status(const request& req, http::status status,
                                                   std::string&& body) const {
  auto res = start_response<http::string_body>(req, _front.env.server_name, status);
  res.set(http::field::content_type, "application/json");
  finish_response(res, req, std::move(body));
  return make_http_response(std::move(res));
}

std::unique_ptr<HttpResponse> http_api::server_err(const request& req) const {
  return http_server_err(req, _front.env.server_name);
}

// Also reached through reply_when_done when a job returns nullopt, as for a tier change to an
// account not ranking below a non-root caller.
std::unique_ptr<HttpResponse> http_api::unauthorized(const request& req) const {
  return http_unauthorized(req, _front.env.server_name);
}

}  // namespace tulk::http_PRIV
