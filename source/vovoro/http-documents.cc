/*
 * Turns a GET or HEAD target into a file under a root directory and answers with its bytes or with
 * an error page. handle_data_request checks the request and builds the path;
 * handle_data_request_impl works from a finished path. It stats the path for the file's kind and
 * tag, may stop at a 304, then opens the file and gives the descriptor to the response body. Calls
 * share nothing but the constant type table.
 */
#include "vovoro/http-documents.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "corelib/print.hh"
#include "vovoro/env.hh"
#include "vovoro/http-pages.hh"

namespace tulk::http_PRIV {

namespace {

struct type_row {
  std::string_view ext, type;
};
// String literals back both views, so content_type can return one that outlives its argument.
constexpr type_row kTypes[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain"},
    {"pdf", "application/pdf"},
    {"woff", "application/font-woff"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"mp4", "video/mp4"},
};

// Equal sizes are required first, which also keeps b[i] in range. Only A to Z are folded, whatever
// the locale: "JPG" equals "jpg".
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Opens path for reading without blocking on a FIFO; the descriptor, or
// -1 with errno. Anything but a regular file counts as missing. The flag
// stays: it changes nothing for a regular file.
int open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the descriptor, not the path, so the verdict holds for the file actually opened even if
  // the path was replaced after the caller's stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may change errno; the caller turns ENOENT into a 404.
    errno = ENOENT;
    return -1;
  }
  return fd;
}

template <class Body>
void put_file_fields(http::response<Body>& res, std::string_view path, std::string_view etag) {
  res.set(http::field::content_type, bsv(content_type(path)));
  res.set(http::field::cache_control, "max-age=60");
  if (!etag.empty()) res.set(http::field::etag, bsv(etag));
}

}  // namespace

std::string_view content_type(std::string_view path) {
  // "/a.tar.PNG" gives "PNG" and so image/png; "/v1.2/readme" gives "2/readme", which matches no
  // row and falls to the default.
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = path.substr(dot + 1);
    for (const type_row& row : kTypes)
      if (same_ignoring_case(ext, row.ext)) return row.type;
  }
  return "application/octet-stream";
}

std::unique_ptr<HttpResponse> handle_data_request(const request& req, std::string_view root, std::string_view server) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) return http_bad_request(req, server);
  const std::string_view target = sv(req.target());
  if (target.empty() || target.front() != '/' || target.find("..") != std::string_view::npos)
    return http_bad_request(req, server);
  if (root.empty()) return http_not_found(req, server);
  // The target brings its own slash: root "/srv/www/" and target "/a/" give
  // "/srv/www/a/index.html".
  if (root.back() == '/') root.remove_suffix(1);
  std::string path = std::string(root).append(target);
  if (path.back() == '/') path += "index.html";
  return handle_data_request_impl(req, path, server);
}

std::unique_ptr<HttpResponse> handle_data_request_impl(const request& req, const std::string& path,
                                                       std::string_view server) {
  // One look at the path tells a folder or device (never opened) and gives
  // the tag; a missing file is left to the open.
  struct stat st;
  const bool found = ::stat(path.c_str(), &st) == 0;
  if (found && !S_ISREG(st.st_mode)) return http_not_found(req, server);
  std::array<char, 128> tag_buffer;
  // When the stat failed the length is 0, so the unfilled buffer is never read and no ETag is
  // sent.
  const std::string_view etag(tag_buffer.data(),
                              found ? vovoro_env::generate_etag(tag_buffer, st.st_mtim.tv_sec, st.st_mtim.tv_nsec) : 0);

  const auto match = req.find(http::field::if_none_match);
  if (!etag.empty() && match != req.end() && sv(match->value()) == etag) {
    auto res = start_response<http::empty_body>(req, server, http::status::not_modified);
    put_file_fields(res, path, etag);
    res.keep_alive(req.keep_alive());  // and no Content-Length
    return make_http_response(std::move(res));
  }

  print("path: ^", path, "$");
  const int fd = open_regular(path);
  if (fd < 0) {
    // Saved before print(), which may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return http_not_found(req, server);
    print("http server err: ", std::system_category().message(err));
    return http_server_err(req, server);
  }
  auto res = start_response<file_body>(req, server, http::status::ok);
  put_file_fields(res, path, etag);
  boost::beast::file_posix file;
  // The file object owns fd from here, so the error return below needs no close().
  file.native_handle(fd);
  error_code ec;
  res.body().reset(std::move(file), ec);
  if (ec) {
    print("http server err: ", ec.message());
    return http_server_err(req, server);
  }
  // Needs the body in place: Content-Length comes from the size that reset() found.
  res.prepare_payload();
  res.keep_alive(req.keep_alive());
  return make_http_response(std::move(res));
}

}  // namespace tulk::http_PRIV
