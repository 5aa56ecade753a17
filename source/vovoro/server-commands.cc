// The commands that open a session's work on a repository: LOGIN, SELECT,
// GET.CATALOG, GET.STATE and GET.MODEL.
#include <boost/asio/post.hpp>

#include <exception>
#include <stdexcept>

#include "corelib/streambuf.hh"
#include "vovoro/accounts.hh"
#include "vovoro/credentials.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/projects.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/server-priv.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk {

namespace {

constexpr std::uint32_t kNoProjectRights = 5;  // project commands need a tier below

// A name that can stand in a file name without leaving its folder.
bool file_name_safe(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool project_name_valid(std::string_view name) {
  try {
    vovoro_env::check_project_name(name);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

struct vovoro_server::PRIV::login_outcome {
  bool known = false;
  bool opened = false;
  tulk::tier tier = tier::nobody;
  std::string gecos;
};

void vovoro_server::PRIV::handle_CMD_LOGIN(Session& s, msg_hdr_in h, server_end&& end) {
  const std::string_view args = h.args();
  const auto colon = args.find(':');
  if (colon == std::string_view::npos) return handle_message_simple(std::move(end), "ERR", "need USERNAME:PASSWORD");
  std::string user(args.substr(0, colon));
  // The hashing takes milliseconds: on the pool, so that a flood of LOGINs
  // does not hold up the other sessions. An unknown name costs the same
  // hashing as a wrong password.
  auto checked = run_on_pool(pool, s.loop->io.get_executor(),
                             [env = env, user, password = std::string(args.substr(colon + 1))] {
                               login_outcome out;
                               account_reader account(*env, user);
                               if (!account) {
                                 credentials_PRIV::hash_for_no_account(password);
                                 return out;
                               }
                               out.known = true;
                               out.opened = account.login(password);
                               out.tier = account.tier();
                               out.gecos = account.gecos();
                               return out;
                             });
  std::move(checked).async_wait(s.loop->io.get_executor(), [this, sp = s.shared_from_this(), user = std::move(user),
                                                        end = std::move(end)](likely<login_outcome>&& r) mutable {
    on_login_checked(*sp, std::move(user), std::move(end), std::move(r));
  });
}

void vovoro_server::PRIV::on_login_checked(Session& s, std::string&& user, server_end&& end,
                                           likely<login_outcome>&& r) {
  if (!r) return handle_message_simple(std::move(end), "ERR", header_text(failure_text(r), 5));
  const login_outcome& out = r.get();
  if (!out.known) print("User not found: ", user);
  if (!out.opened) {
    ++s.refused_logins;
    return handle_message_simple(std::move(end), "NO", "Authentication failure.");
  }
  if (user != s.user) {
    // Nothing chosen under the previous account carries over.
    s.project.clear();
    s.stage = stage::initial;
    s.project_tier = tier::nobody;
    s.history = commit_history();
  }
  s.user = std::move(user);
  s.tier = out.tier;
  const std::size_t used = connection::msg_hdr("OK", number(out.tier), "").hdr.length;
  handle_message_simple(std::move(end), "OK", number(out.tier), header_text(out.gecos, used));
}

void vovoro_server::PRIV::handle_CMD_SELECT(Session& s, msg_hdr_in h, server_end&& end) {
  const std::string_view name = h.args();
  if (name.empty()) return handle_message_simple(std::move(end), "ERR", "need DATASET");
  if (number(s.tier) >= kNoProjectRights) return handle_message_simple(std::move(end), "NO", "Permission denied.");
  // Only names that the project rules allow come near a path.
  if (!project_name_valid(name)) return handle_message_simple(std::move(end), "NO", "project not found");
  tier effective;
  stage st;
  std::string desc;
  {
    project_reader project(*env, name);
    if (!project) return handle_message_simple(std::move(end), "NO", "project not found");
    effective = effective_tier(s.user, s.tier, project);
    st = project.stage();
    desc = project.desc();
  }
  const std::optional<ModelState> m = find_model(std::string(name));
  if (!m) {
    if (s.tier == tier::root || s.tier == tier::admin)
      boost::asio::post(io_ctx, [this, name = std::string(name)]() mutable { load_project(std::move(name)); });
    return handle_message_simple(std::move(end), "NO", "no repository");
  }
  const std::uint64_t count = m->model->num_commits();
  if (effective == tier::nobody) return handle_message_simple(std::move(end), "NO", "Permission denied.");

  if (s.project != name) s.history = commit_history();  // a history belongs to one repository
  s.project = name;
  s.project_tier = effective;
  s.stage = st;
  supersede_session(s);
  // The stored secret is a salted hash that no client uses: the field
  // stays empty.
  const std::size_t used = connection::msg_hdr("OK", number(effective), number(st), count, "", "").hdr.length;
  handle_message_simple_(std::move(end),
                         connection::msg_hdr("OK", number(effective), number(st), count, "", header_text(desc, used)));
}

void vovoro_server::PRIV::handle_CMD_GET_CATALOG(Session& s, msg_hdr_in h, server_end&& end) {
  if (!h.args().empty()) return handle_message_simple(std::move(end), "ERR", "no args needed");
  if (number(s.project_tier) >= kNoProjectRights)
    return handle_message_simple(std::move(end), "NO", "Permission denied.");
  const std::string path = s.project.empty() ? std::string() : env->image_catalog(s.project, true);
  if (path.empty()) return handle_message_simple(std::move(end), "NO", "Not found.");
  send_file(s, path, std::move(end));
}

void vovoro_server::PRIV::handle_CMD_GET_STATE(Session& s, msg_hdr_in h, server_end&& end) {
  if (!h.args().empty()) return handle_message_simple(std::move(end), "ERR", "no args needed");
  if (number(s.tier) >= kNoProjectRights) return handle_message_simple(std::move(end), "NO", "Permission denied.");
  const std::string path =
      s.project.empty() || !file_name_safe(s.user) ? std::string() : env->session_state(s.user, s.project);
  if (path.empty()) return handle_message_simple(std::move(end), "NO", "Not found.");
  send_file(s, path, std::move(end));
}

void vovoro_server::PRIV::send_file(Session& s, const std::string& path, server_end&& end) {
  std::unique_ptr<Streambuf> in;
  try {
    in = make_streambuf(path.c_str());
  } catch (const std::exception& e) {
    return handle_message_simple(std::move(end), "ERR", header_text(e.what(), 5));
  }
  async_send_file(s.loop->io, pool, connection::msg_hdr("OK"), std::move(in), std::move(end));
}

void vovoro_server::PRIV::handle_CMD_GET_MODEL(Session& s, msg_hdr_in h, server_end&& end) {
  if (!h.args().empty()) return handle_message_simple(std::move(end), "ERR", "no args needed");
  if (number(s.project_tier) >= kNoProjectRights)
    return handle_message_simple(std::move(end), "NO", "Permission denied.");
  std::optional<ModelState> m = find_model(s.project);
  if (!m) return handle_message_simple(std::move(end), "NO", "no repository");
  if (!m->state) return handle_message_simple(std::move(end), "NO", "Not found.");
  // This transfer keeps the snapshot it took, whatever replaces it.
  async_send_mem_file(s.loop->io, connection::msg_hdr("OK"), std::move(m->state), std::move(end));
}

}  // namespace tulk
