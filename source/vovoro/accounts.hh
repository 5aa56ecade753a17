// Scoped access to one account of the server environment.
//
// A reader holds the accounts lock shared, a writer exclusively, from
// construction to destruction: keep them short-lived, never hold two at
// once on one thread, and never hold one while taking the projects lock.
// Record operations on an accessor that holds no account are internal
// errors (assertion); test with operator bool first.
#pragma once

#include <string_view>

#include "vovoro/env.hh"
#include "vovoro/table-access.hh"

namespace tulk {

class account_reader : public vovoro_PRIV::table_reader<vovoro_env::Account> {
 public:
  account_reader(const vovoro_env& env, std::string_view name);

  // Whether password opens the account. An account whose stored hash is
  // all zero is opened by the server's initial password alone (none set:
  // by nothing). Throws std::runtime_error "Failed to calculate password
  // hash." when the digest cannot be computed.
  bool login(std::string_view password) const;

  tulk::tier tier() const { return rec().tier; }
  const std::string& gecos() const { return rec().gecos; }

 private:
  const vovoro_env& _env;
};

class account_writer : public vovoro_PRIV::table_writer<vovoro_env::Account> {
 public:
  // Opens the account of name, when there is one.
  account_writer(vovoro_env& env, std::string_view name);
  // Creates the account at tier locked, unless the name exists (then it
  // holds none and changes nothing). Throws std::runtime_error, before
  // taking the lock, for a name with a colon or a leading '#', or a line
  // break in name or gecos: such a line could not be read back.
  account_writer(vovoro_env& env, std::string_view name, const vovoro_env::bytes16& salt_hash,
                 std::string_view gecos);

  void tier(tulk::tier t);
  // Replaces the salt-and-hash; throws std::runtime_error "Permission
  // denied." when the account ranks above t (its tier is below t).
  void passwd(tulk::tier t, const vovoro_env::bytes16& salt_hash);
};

}  // namespace tulk
