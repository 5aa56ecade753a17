// The server environment: one object per server process, shared by all of
// its threads through a shared pointer.
//
// Fixed part (paths, document root, server name, commit permission table):
// set by the constructor and never changed again, so any thread reads it
// without a lock. All paths are relative to the working directory, which
// prepare() sets to the configuration directory.
//
// Tables (accounts, projects with their access lists): each behind its own
// shared mutex, read and changed only through the scoped accessors of
// accounts.hh and projects.hh. A writer marks its table for the save thread;
// the save thread (save_configs) rewrites a file when its current version is
// above its saved version. No operation holds both table locks.
//
// prepare() runs once, on the main thread, before any other use of the
// tables and before the save thread starts.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/model.hh"

namespace tulk {

class account_reader;
class account_writer;
class project_reader;
class project_writer;
namespace vovoro_PRIV {
template <class Rec>
class table_writer;
}  // namespace vovoro_PRIV

class vovoro_env {
 public:
  // A salt-and-hash or a project secret.
  using bytes16 = std::array<unsigned char, 16>;

  // Hash maps keyed by name that are searched with a std::string_view.
  struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using name_map = std::unordered_map<std::string, V, name_hash, std::equal_to<>>;

  struct Account {
    tulk::tier tier = tulk::tier::locked;
    bytes16 salt_hash{};  // 4 salt bytes, 12 digest bytes; all zero: no password of its own
    std::string gecos;
    int32_t position = 0;  // place in the accounts file
  };

  // The access list of one project: tiers given to users by name, and
  // rules (bound, tier) sorted by bound.
  struct AclInfo {
    name_map<tulk::tier> users;
    std::vector<std::pair<tulk::tier, tulk::tier>> rules;

    // Reads one access-list file; none when it holds neither entries nor
    // rules. Throws std::runtime_error, or std::system_error (generic
    // category, EINVAL or ERANGE) for a missing or oversized number.
    static std::unique_ptr<AclInfo> parse_acl_file(std::istream& in);
  };

  struct Project {
    tulk::stage stage = tulk::stage::initial;
    bytes16 secret{};
    std::string desc;
    std::unique_ptr<AclInfo> acl;  // null: no access list
    int64_t acl_saved_version = -1, acl_current_version = -1;
    int32_t position = 0;  // place in the projects file
  };

  // A comment line of a table's file, kept verbatim (no line feed), and its
  // place among the records.
  struct Line {
    std::string text;
    int32_t position = 0;
  };

  template <class Rec>
  struct Table {
    name_map<Rec> records;
    std::vector<Line> lines;
    mutable std::shared_mutex lock;
    int64_t saved_version = -1, current_version = -1;
  };

  // Save flag word.
  static constexpr uint32_t save_accounts_flag = 1;
  static constexpr uint32_t save_projects_flag = 2;
  static constexpr uint32_t save_acl_flag = 4;
  static constexpr uint32_t save_final_flag = 0x100;

  vovoro_env();
  ~vovoro_env();
  vovoro_env(const vovoro_env&) = delete;
  vovoro_env& operator=(const vovoro_env&) = delete;

  // Makes dir the working directory (tulk::CliErrorMsg on failure), then
  // loads the accounts and projects files, or initialises the tables when
  // a file is missing. Throws std::runtime_error for unusable files.
  void prepare(std::string_view dir);

  // ./REPO/<p>.repo
  std::string project_repo(std::string_view p) const;
  // ./DATA/<p>.catalog; with check, "" when its status cannot be read.
  std::string image_catalog(std::string_view p, bool check) const;
  // ./DATA/<p>/<path>; with check, "" when its status cannot be read.
  std::string image_data(std::string_view p, std::string_view path, bool check) const;
  // ./STATE/<u>@<p>.tmp, or "" when that file does not exist.
  std::string session_state(std::string_view u, std::string_view p) const;

  // The names of all projects, in table order.
  std::vector<std::string> projects() const;

  // The key of the commit permission table.
  static int64_t permission_key(tulk::stage s, delta_type kind) noexcept {
    return static_cast<int64_t>(static_cast<int>(s)) * 65536 + static_cast<uint16_t>(kind);
  }
  // Whether a session of tier t may commit a delta of this kind in a
  // project of stage s: t below 4 and not above the table's entry (a
  // missing entry counts as 0, root alone).
  bool may_commit(tulk::stage s, delta_type kind, tulk::tier t) const;

  // The tier an access list gives user u of tier t: the user's own entry;
  // else the tier of the first rule whose bound is at least t (unsigned);
  // else 0, which means no change.
  static tulk::tier get_acl(const AclInfo& acl, std::string_view u, tulk::tier t);

  // Credentials (any thread; they touch no shared state).
  // A new salt-and-hash for a password of at least 3 bytes.
  static void prepare_hash(bytes16& out, std::string_view password);
  // A new project secret: date bytes, one random byte, 12 digest bytes.
  static void prepare_secret(bytes16& out, std::string_view text);
  // A new web-login token: 48 characters of random bytes. The text is not
  // used: a token tells nothing about what the user typed.
  static std::string random_token(std::string_view text);
  // "\"<last-write time in ms>\"" in out; its length, or 0 when the time
  // cannot be read.
  static size_t generate_etag(std::array<char, 128>& out, std::string_view path);
  // The same of a last-write time already read (seconds and nanoseconds
  // since 1970).
  static size_t generate_etag(std::array<char, 128>& out, std::int64_t seconds, std::int64_t nanoseconds);
  // Throws std::runtime_error unless the name may be registered.
  static void check_username(std::string_view name);
  // Throws std::runtime_error "Illegal project name: <why>".
  static void check_project_name(std::string_view name);

  // One pass of the save thread: waits for a save flag, writes what
  // changed; false once the final save has run. A failed write is printed
  // as "fatal: <why>" and retried at the next pass.
  bool save_configs();
  // Requests the final save and wakes the save thread.
  void save_configs_end();
  // Waits until the tables named by flags (save_accounts_flag,
  // save_projects_flag) are in their files as they were when called, so a
  // change is answered only once a crash keeps it: "" then; else why not
  // (a save of one of them failed meanwhile; the save thread has ended or
  // does not answer within 30 s). Blocks: for pool jobs, never the loop.
  std::string wait_saved(uint32_t flags);
  // True when both files hold the current tables (after the final save:
  // whether it succeeded).
  bool all_saved() const;

  // Write a table's file when it changed; throw on failure.
  void save_accounts_list();
  void save_projects_list();
  void save_acl_files();

  // Fixed fields.
  const std::string key_path = "./private.key";
  const std::string cert_path = "./certificate";
  const std::string accounts_path = "./accounts";
  const std::string projects_path = "./projects";
  const std::string acl_dir = "./ACL";
  const std::string repo_dir = "./REPO";
  const std::string data_dir = "./DATA";
  const std::string state_dir = "./STATE";
  const std::string document_root;  // empty: no documents are served
  const std::string server_name;
  // stage * 65536 + delta kind -> the largest tier that may commit.
  const std::unordered_map<int64_t, tulk::tier> commit_permission;

  void init_accounts();
  void init_projects();
  void load_accounts();
  void load_projects();

 private:
  friend class account_reader;
  friend class account_writer;
  friend class project_reader;
  friend class project_writer;
  template <class Rec>
  friend class vovoro_PRIV::table_writer;

  // Sets save flags; called by writers while they hold their table lock.
  void mark_dirty(uint32_t flags);
  // Wakes the save thread.
  void wake_saver();
  // The version the file of the table of flag holds (takes its lock).
  int64_t saved_version_of(uint32_t flag) const;
  void warn_about_unopenable_accounts() const;
  // Creates a folder unless it exists; throws "Failed to create dir: ".
  static void make_dir(const std::string& path);

  Table<Account> _accounts;
  Table<Project> _projects;

  std::mutex _save_mutex;
  std::condition_variable _save_cv;
  uint32_t _save_flags = 0;
  uint32_t _save_retry = 0;  // files whose last write failed
  // What the save thread tells waiters (under _save_mutex): per table
  // (accounts, projects) the version its file holds and its failed
  // writes so far with the last one's text; whether it has ended.
  struct save_report {
    int64_t saved = -1;
    uint64_t failures = 0;
    std::string why;
  };
  save_report _saved[2];
  bool _save_ended = false;
  std::condition_variable _saved_cv;

  // Opens accounts whose stored hash is all zero; empty: none.
  const std::string _initial_password;
};

}  // namespace tulk
