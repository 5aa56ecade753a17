// The API's image side: catalogs (a first upload creates the project),
// image files (downloads open to all, uploads with the project's Basic
// credential) and the pending list of the uploader. Files are written on
// the pool into a temporary file, fsynced and renamed into place, so a
// reader or a crash sees the old file or the new one, never a part.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "corelib/encode.hh"
#include "corelib/print.hh"
#include "vovoro/env.hh"
#include "vovoro/http-api.hh"
#include "vovoro/http-args.hh"
#include "vovoro/http-connection.hh"
#include "vovoro/http-data-auth.hh"
#include "vovoro/http-documents.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/http-project-door.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/projects.hh"

namespace tulk::http_PRIV {

namespace {

constexpr std::string_view kIncoming = "/.incoming";

void fsync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes bytes to the open file fd and syncs it; false on any failure.
bool write_synced(int fd, std::string_view bytes) {
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0 && ok;
}

// Writes bytes to the open file fd and closes it; false on any failure.
bool write_and_close(int fd, std::string_view bytes) {
  const bool ok = write_synced(fd, bytes);
  return ::close(fd) == 0 && ok;
}

constexpr std::string_view kUploadPrefix = "upload-";

// The bytes as the file dest: a unique temporary file in `incoming`,
// fsynced, renamed over dest, the folder fsynced. A failure leaves dest as
// it was and throws `what`. The temporary file is locked until it has its
// place, so that the clean-up of cut uploads leaves it alone.
void replace_file(const std::string& incoming, const std::string& dest, std::string_view bytes, const char* what) {
  std::string tmp = str_glue(incoming, '/', kUploadPrefix, "XXXXXX").str();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(what);
  ::flock(fd, LOCK_EX);
  ::fchmod(fd, 0644);
  const bool ok = write_synced(fd, bytes) && ::rename(tmp.c_str(), dest.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  ::close(fd);
  if (!ok) throw std::runtime_error(what);
  fsync_folder(std::filesystem::path(dest).parent_path().string());
}

// Writes the catalog of a project; the first upload creates the project,
// later ones need its password. One at a time, so that two first uploads
// of one name cannot both write.
std::mutex catalog_mutex;

worded_status put_catalog(vovoro_env& env, const std::string& project, const std::string& password,
                          const std::string& body) {
  std::lock_guard lock(catalog_mutex);
  std::string secret;
  {
    project_reader p(env, project);
    if (p) secret = p.secret();
  }
  const std::string dest = env.image_catalog(project, false);
  std::filesystem::create_directories(env.data_dir);
  if (!secret.empty()) {
    if (!secret_opens(secret, password)) return {http::status::unauthorized, {}};
    // Beside the image uploads, where the next start removes what a crash
    // left of it.
    const std::string incoming = env.data_dir + std::string(kIncoming);
    std::filesystem::create_directories(incoming);
    replace_file(incoming, dest, body, "failed to write catalog");
    return {http::status::ok, secret};
  }
  vovoro_env::check_project_name(project);
  vovoro_env::bytes16 made{};
  vovoro_env::prepare_secret(made, password);
  const std::string fresh = dest + "@new";
  {
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !write_and_close(fd, body)) {
      ::unlink(fresh.c_str());
      throw std::runtime_error("failed to write catalog");
    }
  }
  {
    project_writer w(env, project, made, "");
    if (!w) {
      ::unlink(fresh.c_str());
      throw std::runtime_error("Project not created: " + project);
    }
  }
  if (::rename(fresh.c_str(), dest.c_str()) != 0) throw std::runtime_error("failed to write catalog");
  fsync_folder(env.data_dir);
  // The token is answered once a crash keeps the project.
  if (std::string why = env.wait_saved(vovoro_env::save_projects_flag); !why.empty())
    throw std::runtime_error("project not saved yet: " + why);
  std::string token(32, '0');
  dump_binary(token.data(), made.data(), static_cast<int>(made.size()));
  return {http::status::ok, std::move(token), true};
}

worded_status put_data(const vovoro_env& env, const std::string& file, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const std::string incoming = env.data_dir + std::string(kIncoming);
  std::filesystem::create_directories(incoming);
  replace_file(incoming, file, body, "failed to write data");
  return {http::status::ok, "ok"};
}

// Arguments "/<project>/" followed by a path that begins with "/": they do
// not parse, yet name a path with an empty segment, which no data path has.
bool has_empty_path_segment(std::string_view args) {
  const std::size_t slash = args.find('/', 1);
  return slash != std::string_view::npos && args.substr(slash + 1).starts_with('/');
}

}  // namespace

std::size_t remove_cut_uploads(const vovoro_env& env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::size_t removed = 0;
  for (fs::directory_iterator it(env.data_dir + std::string(kIncoming), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kUploadPrefix)) continue;
    // Only files that no upload holds (another server on the same folder).
    const std::string path = it->path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

std::optional<http_api::project_credential> http_api::credential_for(https_connection& c,
                                                                   const std::string& project) const {
  const request& req = c.req();
  const auto field = req.find(http::field::authorization);
  if (field == req.end()) return std::nullopt;
  const std::string_view value = sv(field->value());
  auto cred = parse_basic(value);
  if (!cred || cred->user != project) return std::nullopt;
  const bool shown = same_credential(c.verified_auth, value);
  return project_credential{std::string(value), shown ? std::string() : std::move(cred->password), shown};
}

std::unique_ptr<HttpResponse> http_api::with_credential(https_connection& c, const std::string& project,
                                                        answer_job then) {
  auto cred = credential_for(c, project);
  if (!cred) return basic_unauthorized(c.req(), _front.env.server_name, true);
  if (cred->shown) return then(c);
  check_project_password(
      _front, c, _front.home, project, std::move(cred->password),
      [this, conn = c.shared_from_this(), value = std::move(cred->value), then = std::move(then)](
          const door_verdict& v) {
        if (v.outcome != door_verdict::opened)
          return conn->answer([&] { return door_refusal(conn->req(), _front.env.server_name, v); });
        conn->verified_auth = value;
        conn->answer([&] { return then(*conn); });
      });
  return nullptr;
}

body_admission http_api::admit_body(https_connection& c) {
  constexpr std::string_view kData = "/api/data/";
  const request& req = c.req();
  const std::string_view target = sv(req.target());
  if (req.method() != http::verb::put || !target.starts_with(kData)) return body_admission::normal;
  std::string project, path;
  const std::string_view args = target.substr(kData.size() - 1);
  if (!parse_http_args(args, project, path) && !has_empty_path_segment(args)) return body_admission::normal;
  if (!safe_data_path(project) || !safe_data_path(path)) {
    c.write_response(http_bad_request(req, _front.env.server_name, true));
    return body_admission::refused;
  }
  auto cred = credential_for(c, project);
  if (cred && cred->shown) return body_admission::upload;
  if (!cred) {
    print("data put refused: ", project);
    c.write_response(basic_unauthorized(req, _front.env.server_name, true));
    return body_admission::refused;
  }
  check_project_password(
      _front, c, c.loop(), project, std::move(cred->password),
      [this, conn = c.shared_from_this(), project, value = std::move(cred->value)](const door_verdict& v) {
        if (v.outcome == door_verdict::opened) {
          conn->verified_auth = value;
          return conn->body_admitted();
        }
        print("data put refused: ", project);
        conn->answer([&] { return door_refusal(conn->req(), _front.env.server_name, v); });
      });
  return body_admission::checking;
}

std::unique_ptr<HttpResponse> http_api::handle_http_catalog(https_connection& c) {
  const request& req = c.req();
  const bool put = req.method() == http::verb::put;
  if (!put && req.method() != http::verb::get) return server_err(req);
  std::string project, password;
  if (!parse_http_args(c.api_rest, project, password) || password.empty()) return server_err(req);
  if (!percent_decode_segment(project) || !percent_decode_segment(password) || !safe_data_path(project))
    return http_bad_request(req, _front.env.server_name);
  if (put) return catalog_put(c, std::move(project), std::move(password));
  const std::string file = _front.env.image_catalog(project, true);
  if (file.empty()) return server_err(req);
  return handle_data_request_impl(req, file, _front.env.server_name);
}

std::unique_ptr<HttpResponse> http_api::catalog_put(https_connection& c, std::string&& project,
                                                    std::string&& password) {
  // A new project has no password to guess yet; that of another is first
  // checked at the pace of the project throttle (and again by the write).
  if (!project_reader(_front.env, project)) return catalog_write(c, std::move(project), std::move(password));
  std::string tried = password;
  check_project_password(
      _front, c, _front.home, project, std::move(tried),
      [this, conn = c.shared_from_this(), project, password = std::move(password)](const door_verdict& v) {
        if (v.outcome == door_verdict::refused)
          return conn->answer([&] { return basic_unauthorized(conn->req(), _front.env.server_name, false); });
        if (v.outcome != door_verdict::opened)
          return conn->answer([&] { return door_refusal(conn->req(), _front.env.server_name, v); });
        conn->answer([&] { return catalog_write(*conn, std::string(project), std::string(password)); });
      });
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::catalog_write(https_connection& c, std::string&& project,
                                                      std::string&& password) {
  auto job = [&env = _front.env, project, password = std::move(password), body = c.take_body()] {
    return put_catalog(env, project, password, body);
  };
  run_on_pool(_front.pool, _front.home, std::move(job))
      .async_wait(_front.home, [this, conn = c.shared_from_this(), project = std::move(project)](
                                   likely<worded_status>&& r) mutable {
        conn->answer([&] { return catalog_written(*conn, std::move(project), std::move(r)); });
      });
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::catalog_written(https_connection& c, std::string&& project,
                                                        likely<worded_status>&& r) {
  const request& req = c.req();
  if (!r.has_value()) {
    std::string why = failure_text(r);
    print(1, "err: ", why);
    return api_status(req, http::status::internal_server_error, std::move(why));
  }
  if (r.get().status == http::status::unauthorized) return basic_unauthorized(req, _front.env.server_name, false);
  if (!r.get().created || !_front.repos.open) return api_answer(req, std::move(r.get().body));
  // A new project's repository is there before its uploader hears of it,
  // so the first client after the upload finds it.
  _front.repos.open(project, [this, conn = c.shared_from_this(), token = std::move(r.get().body)]() mutable {
    conn->answer([&] { return api_answer(conn->req(), std::move(token)); });
  });
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::handle_http_data(https_connection& c) {
  const request& req = c.req();
  const bool put = req.method() == http::verb::put;
  if (!put && req.method() != http::verb::get) return server_err(req);
  std::string project, path;
  if (!parse_http_args(c.api_rest, project, path))
    return has_empty_path_segment(c.api_rest) ? http_bad_request(req, _front.env.server_name) : server_err(req);
  if (!safe_data_path(project) || !safe_data_path(path)) return http_bad_request(req, _front.env.server_name);
  if (put) return data_put(c, project, std::move(path));
  return data_get(c, project, path);
}

std::unique_ptr<HttpResponse> http_api::data_get(https_connection& c, const std::string& project,
                                                 const std::string& path) {
  const request& req = c.req();
  const std::string file = _front.env.image_data(project, path, true);
  if (!file.empty()) {
    _relay.schedule_future_gets(req, sv(req.target()));
    return handle_data_request_impl(req, file, _front.env.server_name);
  }
  if (!project_reader(_front.env, project)) return http_not_found(req, _front.env.server_name);
  if (!_relay.park(project, path, c)) return http_unavailable(req, _front.env.server_name);
  _relay.schedule_future_gets(req, sv(req.target()));
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::data_put(https_connection& c, const std::string& project, std::string&& path) {
  // An upload without a body had no admission step.
  return with_credential(c, project, [this, project, path = std::move(path)](https_connection& conn) {
    return data_store(conn, project, std::string(path));
  });
}

std::unique_ptr<HttpResponse> http_api::data_store(https_connection& c, const std::string& project,
                                                   std::string&& path) {
  std::string file = _front.env.image_data(project, path, false);
  auto job = [&env = _front.env, file, body = c.take_body()] { return put_data(env, file, body); };
  run_on_pool(_front.pool, _front.home, std::move(job))
      .async_wait(_front.home, [this, conn = c.shared_from_this(), project, path = std::move(path),
                                file = std::move(file)](likely<worded_status>&& r) {
        conn->answer([&] { return data_written(conn->req(), project, path, file, std::move(r)); });
      });
  return nullptr;
}

std::unique_ptr<HttpResponse> http_api::data_written(const request& req, const std::string& project,
                                                     const std::string& path, const std::string& file,
                                                     likely<worded_status>&& r) {
  // The parked requests get whatever the file now is, even after a failure.
  _relay.dispatch(project, path, file);
  if (r.has_value()) return api_answer(req, std::move(r.get().body));
  std::string why = failure_text(r);
  print(1, "err: ", why);
  return api_status(req, http::status::internal_server_error, std::move(why));
}

std::unique_ptr<HttpResponse> http_api::handle_http_pending(https_connection& c) {
  const request& req = c.req();
  if (req.method() != http::verb::get) return server_err(req);
  std::string project;
  std::uint64_t n = 0;
  if (!parse_http_args(c.api_rest, project, nullptr, n)) return server_err(req);
  return with_credential(c, project, [this, project, n](https_connection& conn) {
    std::ostringstream out;
    _relay.list(project, out, n);
    return api_answer(conn.req(), std::move(out).str());
  });
}

}  // namespace tulk::http_PRIV
