/*
 * Sets up, loads and saves the table of projects, and implements the accessors that read or change
 * one project in it. The file handling is left to the shared templates of record_file; the lambdas
 * here only translate between a line's record and a Project. A project's access list is not part
 * of that line: it is a file of its own under acl_dir, named like the project, which loading reads
 * and saving leaves alone. The setters of project_writer report an edit through changed().
 */
#include "vovoro/projects.hh"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "corelib/encode.hh"
#include "corelib/print.hh"
#include "vovoro/record-file.hh"

namespace tulk {
namespace {

// Filled by position, so the order must stay that of the fields of texts: the second is for a
// wrong length, the third for bad digits.
constexpr record_file::texts kTexts = {
    "Failed to open group file",
    "Failed to parse secret a: ",
    "Failed to parse secret b: ",
    "Failed to parse stage: ",
    "Failed to read workspace list.",
    "Failed to open file: ./projects",
    "Failed to write line",
    "Failed to close file",
};

// The access list of a project, when its file exists.
std::unique_ptr<vovoro_env::AclInfo> read_acl(const std::string& path) {
  // Only a missing file or directory means "no access list". Any other stat failure goes on to the
  // open, so that an unreadable list stops the load instead of passing for an absent one.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return nullptr;
  std::ifstream in(path);
  if (!in) throw record_file::located_error(str_glue(path, ": Failed to open file (", std::strerror(errno), ")").str());
  try {
    return vovoro_env::AclInfo::parse_acl_file(in);
  } catch (const std::exception& e) {
    // A located_error passes through load_table unchanged; another type would get the path of the
    // projects file put in front of this one.
    throw record_file::located_error(str_glue(path, ": ", e.what()).str());
  }
}

// Called among the arguments of the base constructor, so a refused field throws before the table
// is touched.
vovoro_env::Project new_project(std::string_view name, const vovoro_env::bytes16& secret, std::string_view desc) {
  vovoro_env::check_project_name(name);
  record_file::check_fields(name, desc);
  vovoro_env::Project p;
  p.secret = secret;
  p.desc = desc;
  return p;
}

}  // namespace

void vovoro_env::init_projects() {
  print("init projects list");
  for (const std::string* dir : {&repo_dir, &acl_dir, &data_dir}) make_dir(*dir);
  std::unique_lock lock(_projects.lock);
  _projects.lines.assign({{"# List of projects:: name:stage:secret:description\n", 1}});
  _projects.records.clear();
  // Saved 0 below current 1 makes the next save write the file, even with no project in it.
  _projects.saved_version = 0;
  _projects.current_version = 1;
}

// The table is replaced only after every line and access list has been read, so a failed load
// leaves the earlier projects in place.
void vovoro_env::load_projects() {
  record_file::load_table(_projects, projects_path, kTexts, [this](const record_file::record& r) {
    Project p;
    p.stage = static_cast<tulk::stage>(r.number);
    p.secret = r.bytes;
    p.desc = r.text;
    p.acl = read_acl(str_glue(acl_dir, '/', r.name).str());
    return p;
  });
}

void vovoro_env::save_projects_list() {
  record_file::save_table(_projects, projects_path, kTexts, "group", [](const std::string& name, const Project& p) {
    // Unsigned, like the reader: any stage set at run time reads back.
    return record_file::format(name, static_cast<uint32_t>(p.stage), p.secret, p.desc);
  });
}

project_reader::project_reader(const vovoro_env& env, std::string_view name) : table_reader(env._projects, name) {}

std::string project_reader::secret() const {
  std::string hex(32, '\0');
  dump_binary(hex.data(), rec().secret.data(), 16);
  return hex;
}

project_writer::project_writer(vovoro_env& env, std::string_view name)
    : table_writer(env, env._projects, vovoro_env::save_projects_flag, name) {}

project_writer::project_writer(vovoro_env& env, std::string_view name, const vovoro_env::bytes16& secret,
                               std::string_view desc)
    : table_writer(env, env._projects, vovoro_env::save_projects_flag, name, new_project(name, secret, desc)) {}

void project_writer::stage(tulk::stage s) {
  rec().stage = s;
  changed();
}

void project_writer::desc(std::string_view text) {
  // The empty name passes the name checks, which leaves the text as the only field tested.
  record_file::check_fields({}, text);
  vovoro_env::Project& p = rec();
  // Only empty over empty is skipped; setting the same non-empty text again still counts as a
  // change.
  if (p.desc.empty() && text.empty()) return;
  p.desc = text;
  changed();
}

}  // namespace tulk
