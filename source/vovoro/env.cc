/*
 * Builds the server's fixed settings, loads or initialises its two tables, and runs the save
 * thread's side of keeping them on disk. Writers raise flags under _save_mutex; save_configs takes
 * them, writes without that mutex, then publishes versions and failures in _saved, where
 * wait_saved looks for them. Locks are taken in one order, table lock before _save_mutex, so code
 * holding _save_mutex must not take a table lock. save_configs_end asks for the last pass, after
 * which all_saved tells how it went.
 */
#include "vovoro/env.hh"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "corelib/dirs.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"

#ifndef TULK_VERSION
#error "TULK_VERSION must be defined by the build"
#endif

namespace tulk {
namespace {

// The first source that answers wins: the environment, the data directory, then the first line of
// source-dir, where "/src/t" yields "/src/t/vovoro/docroot". Nothing here checks that the folder
// exists.
std::string find_document_root() {
  // An operator's own front end, or a test's.
  if (const char* root = std::getenv("TULK_DOCROOT"); root && *root) return root;
  if (const std::string_view data = datadir(); !data.empty()) return std::string(data) + "/tulk/docroot";
  std::ifstream in(std::string(selfdir()) + "/../source-dir");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line + "/vovoro/docroot";
  // Never the program's own folder: that would publish the server's files.
  return {};
}

std::unordered_map<int64_t, tier> make_permission_table() {
  using enum delta_type;
  // The order must match the columns of limits, since both are indexed by k. Row 1, column 2 holds
  // 2, so in an open project chg_prop_ is allowed to tiers 0 to 2 and refused to 3.
  static constexpr delta_type kinds[] = {add_edge_, add_prop_, chg_prop_, add_patch_, del_patch_, proofread_,
                                         reset_proofread_};
  // One row per stage, one column per kind above: the largest tier that may
  // commit it.
  static constexpr int limits[5][7] = {
      {1, 1, 1, 1, 1, 1, 1},  // initial
      {3, 3, 2, 1, 3, 3, 1},  // open
      {2, 3, 3, 1, 2, 3, 1},  // guarded
      {2, 2, 2, 1, 2, 2, 1},  // closed
      {1, 1, 1, 1, 1, 1, 1},  // frozen
  };
  std::unordered_map<int64_t, tier> table;
  for (int s = 0; s < 5; ++s)
    for (int k = 0; k < 7; ++k) {
      const bool fresh = table.emplace(vovoro_env::permission_key(static_cast<stage>(s), kinds[k]),
                                       static_cast<tier>(limits[s][k]))
                             .second;
      // A key met twice would keep the first limit and silently drop the second.
      TULK_INVARIANT(fresh);
    }
  return table;
}

std::string initial_password_from_environment() {
  // Empty counts as unset: it would open such accounts with no password.
  const char* p = std::getenv("TULK_INIT_PASSWORD");
  return p ? p : "";
}

// The status of path: 'f' a regular file, 'm' missing, 'o' anything else.
char file_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 'f' : 'o';
  // Only ENOENT counts as missing, because prepare then initialises the table; a file that merely
  // cannot be examined must not be taken for a new installation.
  return errno == ENOENT ? 'm' : 'o';
}

bool status_readable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void warn(std::string_view text) { std::cerr << str_glue("warning: ", text, '\n').str() << std::flush; }

}  // namespace

vovoro_env::vovoro_env()
    : document_root(find_document_root()),
      server_name("Tulk/" TULK_VERSION),
      commit_permission(make_permission_table()),
      _initial_password(initial_password_from_environment()) {}

vovoro_env::~vovoro_env() = default;

void vovoro_env::prepare(std::string_view dir) {
  // This comes first because the paths used below are relative to the working directory.
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::path(dir), ec);
  if (ec) throw CliErrorMsg("chdir(`", dir, "'): ", ec.message());

  switch (file_kind(accounts_path)) {
    case 'f': load_accounts(); break;
    case 'm': init_accounts(); break;
    default: report(accounts_path, ": passwd file error");
  }
  switch (file_kind(projects_path)) {
    case 'f': load_projects(); break;
    case 'm': init_projects(); break;
    default: report(projects_path, ": group file error");
  }
  if (document_root.empty()) warn("no document root found: no documents will be served");
  warn_about_unopenable_accounts();
}

void vovoro_env::warn_about_unopenable_accounts() const {
  if (!_initial_password.empty()) return;
  std::shared_lock lock(_accounts.lock);
  str_glue names(std::string_view(", "));
  size_t count = 0;
  // The count rises only for accounts with an all-zero hash and goes on past the three that are
  // named: five of them give three names and "2 more".
  for (const auto& [name, a] : _accounts.records)
    if (a.salt_hash == bytes16{} && ++count <= 3) names.do_any(name);
  if (count > 3) names.do_any(str_glue(count - 3, " more").str());
  if (count)
    warn(str_glue("TULK_INIT_PASSWORD is not set: accounts without a password cannot log in (", names.str(), ")")
             .str());
}

std::string vovoro_env::project_repo(std::string_view p) const {
  return str_glue(repo_dir, '/', p, ".repo").str();
}

std::string vovoro_env::image_catalog(std::string_view p, bool check) const {
  std::string path = str_glue(data_dir, '/', p, ".catalog").str();
  if (check && !status_readable(path)) return {};
  return path;
}

std::string vovoro_env::image_data(std::string_view p, std::string_view path, bool check) const {
  std::string full = str_glue(data_dir, '/', p, '/', path).str();
  if (check && !status_readable(full)) return {};
  return full;
}

std::string vovoro_env::session_state(std::string_view u, std::string_view p) const {
  std::string path = str_glue(state_dir, '/', u, '@', p, ".tmp").str();
  if (!status_readable(path)) return {};
  return path;
}

std::vector<std::string> vovoro_env::projects() const {
  // The names are copied under the lock, so the result stays valid afterwards, though a project
  // may have come or gone by then.
  std::shared_lock lock(_projects.lock);
  std::vector<std::string> names;
  names.reserve(_projects.records.size());
  for (const auto& entry : _projects.records) names.push_back(entry.first);
  return names;
}

bool vovoro_env::may_commit(stage s, delta_type kind, tier t) const {
  const auto it = commit_permission.find(permission_key(s, kind));
  // Tiers are compared as unsigned numbers, so a negative one would turn into a huge value and be
  // refused.
  const auto limit = static_cast<uint32_t>(it == commit_permission.end() ? tier::root : it->second);
  const auto mine = static_cast<uint32_t>(t);
  return mine < 4 && mine <= limit;
}

void vovoro_env::make_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
  // A folder that already exists sets no error, so repeated calls are fine; a missing parent
  // folder is a failure.
  if (ec) report("Failed to create dir: ", path, ": ", ec.message());
}

// Saving.

void vovoro_env::mark_dirty(uint32_t flags) {
  std::lock_guard lock(_save_mutex);
  _save_flags |= flags;
}

void vovoro_env::wake_saver() { _save_cv.notify_one(); }

bool vovoro_env::save_configs() {
  std::unique_lock lock(_save_mutex);
  // _save_retry is not part of the condition: a failed write waits for the next flag instead of
  // being repeated in a tight loop.
  _save_cv.wait(lock, [this] { return _save_flags != 0; });
  const bool final = (_save_flags & save_final_flag) != 0;
  uint32_t todo;
  if (final) {
    todo = save_accounts_flag | save_projects_flag | save_acl_flag;
    // The final flag stays set, so a further call would not block.
    _save_flags = save_final_flag;
    _save_retry = 0;
    lock.unlock();
    print("save configs final");
  } else {
    todo = _save_flags | _save_retry;
    // Cleared before writing, so a change made during the write raises its flag again and gets
    // another pass.
    _save_flags = 0;
    _save_retry = 0;
    lock.unlock();
  }
  // The first two steps must keep the order of _saved, which is indexed by the same i; access
  // lists have no slot there and only use the retry bit.
  const std::pair<uint32_t, void (vovoro_env::*)()> steps[] = {
      {save_accounts_flag, &vovoro_env::save_accounts_list},
      {save_projects_flag, &vovoro_env::save_projects_list},
      {save_acl_flag, &vovoro_env::save_acl_files},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& [flag, step] = steps[i];
    if (!(todo & flag)) continue;
    std::string why;
    try {
      (this->*step)();
    } catch (const std::exception& e) {
      // The version stays unsaved; try again at the next pass.
      why = e.what();
      std::cerr << str_glue("fatal: ", why, '\n').str() << std::flush;
    }
    if (i >= std::size(_saved)) {
      if (!why.empty()) {
        std::lock_guard relock(_save_mutex);
        _save_retry |= flag;
      }
      continue;
    }
    // Read before _save_mutex is taken again, to keep the lock order.
    const int64_t saved = saved_version_of(flag);
    std::lock_guard relock(_save_mutex);
    save_report& r = _saved[i];
    r.saved = std::max(r.saved, saved);
    if (!why.empty()) {
      _save_retry |= flag;
      ++r.failures;
      r.why = std::move(why);
    }
  }
  {
    // Set after the last reports are in, so a waiter finds its version or failure before it is
    // told that saving ended.
    std::lock_guard relock(_save_mutex);
    if (final) _save_ended = true;
  }
  _saved_cv.notify_all();
  return !final;
}

int64_t vovoro_env::saved_version_of(uint32_t flag) const {
  auto& lock = flag == save_accounts_flag ? _accounts.lock : _projects.lock;
  std::shared_lock l(lock);
  return flag == save_accounts_flag ? _accounts.saved_version : _projects.saved_version;
}

std::string vovoro_env::wait_saved(uint32_t flags) {
  // The versions to reach, read without the save mutex: writers take a
  // table lock before it, never after.
  int64_t want[2] = {-1, -1};
  const uint32_t table_flags[2] = {save_accounts_flag, save_projects_flag};
  // A table already saved keeps -1 and is not waited for. With saved 4 and current 6 the goal is
  // 6, and a later write holding 7 meets it too.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(flags & table_flags[i])) continue;
    auto& table_lock = i == 0 ? _accounts.lock : _projects.lock;
    std::shared_lock l(table_lock);
    const auto& t = i == 0 ? _accounts.saved_version : _projects.saved_version;
    const auto& c = i == 0 ? _accounts.current_version : _projects.current_version;
    if (t < c) want[i] = c;
  }
  std::unique_lock lock(_save_mutex);
  // A failure between reading the versions and this line is already counted here; the retry bit
  // still reveals it through stuck below.
  const uint64_t failures[2] = {_saved[0].failures, _saved[1].failures};
  std::string why;
  const bool told = _saved_cv.wait_for(lock, std::chrono::seconds(30), [&] {
    for (std::size_t i = 0; i < 2; ++i) {
      if (want[i] < 0 || _saved[i].saved >= want[i]) continue;
      // A write of it failed meanwhile, or failed before and no pass is
      // due to try again.
      const bool stuck = (_save_retry & table_flags[i]) && !(_save_flags & table_flags[i]);
      if (_saved[i].failures != failures[i] || stuck) {
        why = _saved[i].why;
        return true;
      }
      if (_save_ended) {
        why = "not saved: the server is stopping";
        return true;
      }
      // The first table still pending decides, so a failure of projects is reported only once
      // accounts has reached its version.
      return false;
    }
    return true;
  });
  if (!told) return "not saved yet: the save thread does not answer";
  return why;
}

void vovoro_env::save_configs_end() {
  {
    // Changing the flag under the mutex keeps the wake-up from falling between the saver's check
    // and its sleep.
    std::lock_guard lock(_save_mutex);
    _save_flags |= save_final_flag;
  }
  _save_cv.notify_one();
}

bool vovoro_env::all_saved() const {
  {
    // The tables are checked one after the other, so the answer covers both at once only when no
    // writer is active.
    std::shared_lock lock(_accounts.lock);
    if (_accounts.saved_version < _accounts.current_version) return false;
  }
  std::shared_lock lock(_projects.lock);
  return _projects.saved_version >= _projects.current_version;
}

void vovoro_env::save_acl_files() {
  // Access lists are written by hand and only read here: no operation
  // raises their current version, so there is never anything to write.
  std::shared_lock lock(_projects.lock);
  for (const auto& entry : _projects.records)
    TULK_INVARIANT(entry.second.acl_saved_version >= entry.second.acl_current_version);
}

}  // namespace tulk
