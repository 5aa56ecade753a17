// The commands that open a session's work on a repository: SELECT,
// GET.CATALOG, GET.STATE and GET.MODEL (LOGIN: server-login.cc).
#include <boost/asio/post.hpp>

#include <exception>
#include <stdexcept>

#include "corelib/streambuf.hh"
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
  // Refusing a leading dot covers "." and ".." as well as hidden files; refusing '/' stops "a/b"
  // from naming another folder.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Turns the throwing check into a yes or no; an exception that is not a runtime_error still passes
// through.
bool project_name_valid(std::string_view name) {
  try {
    vovoro_env::check_project_name(name);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

// Makes a repository the session's current one. The session's fields are written only after the
// last refusal, so a failed SELECT leaves the earlier selection in force.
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
    // The reader lives only in this block; the tier, stage and description are taken out before it
    // goes.
    project_reader project(*env, name);
    if (!project) return handle_message_simple(std::move(end), "NO", "project not found");
    effective = effective_tier(s.user, s.tier, project);
    st = project.stage();
    desc = project.desc();
  }
  const std::optional<ModelState> m = find_model(std::string(name));
  if (!m) {
    // For a root or admin account a missing model also starts a load on the main loop. This
    // request is still refused; a later SELECT can find the model. The job runs after this handler
    // has returned, so it owns a copy of the name.
    if (s.tier == tier::root || s.tier == tier::admin)
      boost::asio::post(io_ctx, [this, name = std::string(name)]() mutable { load_project(std::move(name)); });
    return handle_message_simple(std::move(end), "NO", "no repository");
  }
  const std::uint64_t count = m->model->num_commits();
  if (effective == tier::nobody) return handle_message_simple(std::move(end), "NO", "Permission denied.");

  // Must run before the assignment below, which would make the names equal. Selecting the same
  // repository again keeps the history.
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
  // This is the tier SELECT stored for the project, not the account's own tier, so an ACL that
  // lowers the user's rights counts here.
  if (number(s.project_tier) >= kNoProjectRights)
    return handle_message_simple(std::move(end), "NO", "Permission denied.");
  const std::string path = s.project.empty() ? std::string() : env->image_catalog(s.project, true);
  if (path.empty()) return handle_message_simple(std::move(end), "NO", "Not found.");
  send_file(s, path, std::move(end));
}

void vovoro_server::PRIV::handle_CMD_GET_STATE(Session& s, msg_hdr_in h, server_end&& end) {
  if (!h.args().empty()) return handle_message_simple(std::move(end), "ERR", "no args needed");
  // Unlike the catalog, the saved state is guarded by the account's tier. The user name becomes
  // part of its path, hence the file_name_safe test below; a name that fails it is answered like a
  // missing file.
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
    // Only a failure to open is answered here; async_send_file answers a failed read. The 5 is
    // "ERR", a blank and the LF.
    return handle_message_simple(std::move(end), "ERR", header_text(e.what(), 5));
  }
  async_send_file(s.loop->io, pool, connection::msg_hdr("OK"), std::move(in), std::move(end));
}

void vovoro_server::PRIV::handle_CMD_GET_MODEL(Session& s, msg_hdr_in h, server_end&& end) {
  if (!h.args().empty()) return handle_message_simple(std::move(end), "ERR", "no args needed");
  if (number(s.project_tier) >= kNoProjectRights)
    return handle_message_simple(std::move(end), "NO", "Permission denied.");
  // Not const, because the state is moved out of this local copy into the transfer.
  std::optional<ModelState> m = find_model(s.project);
  if (!m) return handle_message_simple(std::move(end), "NO", "no repository");
  if (!m->state) return handle_message_simple(std::move(end), "NO", "Not found.");
  // This transfer keeps the snapshot it took, whatever replaces it.
  async_send_mem_file(s.loop->io, connection::msg_hdr("OK"), std::move(m->state), std::move(end));
}

}  // namespace tulk
