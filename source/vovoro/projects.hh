// Scoped access to one project of the server environment.
//
// A reader holds the projects lock shared, a writer exclusively, from
// construction to destruction: keep them short-lived, never hold two at
// once on one thread, and never hold one while taking the accounts lock.
// Record operations on an accessor that holds no project are internal
// errors (assertion); test with operator bool first.
#pragma once

#include <string>
#include <string_view>

#include "vovoro/env.hh"
#include "vovoro/table-access.hh"

namespace tulk {

class project_reader : public vovoro_PRIV::table_reader<vovoro_env::Project> {
 public:
  project_reader(const vovoro_env& env, std::string_view name);

  tulk::stage stage() const { return rec().stage; }
  const std::string& desc() const { return rec().desc; }
  // The secret as 32 lower-case hexadecimal digits.
  std::string secret() const;
  // The project's access list; null when it has none.
  const vovoro_env::AclInfo* acl() const { return rec().acl.get(); }
};

class project_writer : public vovoro_PRIV::table_writer<vovoro_env::Project> {
 public:
  // Opens the project of name, when there is one.
  project_writer(vovoro_env& env, std::string_view name);
  // Creates the project at stage initial without an access list, unless
  // the name exists (then it holds none and changes nothing). Throws
  // std::runtime_error, before taking the lock, for a name that
  // check_project_name refuses or a description with a line break.
  project_writer(vovoro_env& env, std::string_view name, const vovoro_env::bytes16& secret, std::string_view desc);

  void stage(tulk::stage s);
  // Replaces the description (no change when both are empty); throws
  // std::runtime_error for a line break.
  void desc(std::string_view text);
};

}  // namespace tulk
