/*
 * Binds the accounts table to its file and to its scoped accessors. init_accounts() builds a fresh
 * list in memory, while load_accounts() and save_accounts_list() convert between Account and the
 * generic records of record_file. The reader and writer constructors hand the table and a name to
 * their base classes, and the writer's setters edit the record and then call changed().
 */
#include "vovoro/accounts.hh"

#include <stdexcept>

#include "corelib/print.hh"
#include "vovoro/record-file.hh"

namespace tulk {
namespace {

// Filled by position, so the order must match the members of record_file::texts.
constexpr record_file::texts kTexts = {
    "Failed to open passwd file.",
    "Failed to parse salt-and-hash: ",
    "Failed to parse passwd: ",
    "Failed to parse tier: ",
    "Failed to read file.",
    "Failed to open passwd file.",
    "Failed to write line.",
    "Failed to close file.",
};

vovoro_env::Account new_account(std::string_view name, const vovoro_env::bytes16& salt_hash,
                                std::string_view gecos) {
  // Runs while the base class's argument is being evaluated, so a bad field throws before
  // table_writer is constructed.
  record_file::check_fields(name, gecos);
  return {tier::locked, salt_hash, std::string(gecos), 0};
}

}  // namespace

void vovoro_env::init_accounts() {
  print("init accounts list");
  make_dir(state_dir);
  std::unique_lock lock(_accounts.lock);
  // Replaces both lines and records, so accounts held in memory before the call are dropped.
  _accounts.lines.assign({{"# List of accounts:: name:tier:password-hash:gecos\n", 1}});
  _accounts.records.clear();
  _accounts.records.emplace("root", Account{tier::root, bytes16{}, "Super Administrator", 2});
  _accounts.saved_version = 0;
  _accounts.current_version = 1;
}

void vovoro_env::load_accounts() {
  record_file::load_table(_accounts, accounts_path, kTexts, [](const record_file::record& r) {
    // The inverse of the conversion in save_accounts_list(); a change to the stored fields has to
    // be made in both.
    return Account{static_cast<tulk::tier>(r.number), r.bytes, r.text, 0};
  });
}

void vovoro_env::save_accounts_list() {
  record_file::save_table(_accounts, accounts_path, kTexts, "passwd", [](const std::string& name, const Account& a) {
    return record_file::format(name, static_cast<uint32_t>(a.tier), a.salt_hash, a.gecos);
  });
}

account_reader::account_reader(const vovoro_env& env, std::string_view name)
    : table_reader(env._accounts, name), _env(env) {}

account_writer::account_writer(vovoro_env& env, std::string_view name)
    : table_writer(env, env._accounts, vovoro_env::save_accounts_flag, name) {}

account_writer::account_writer(vovoro_env& env, std::string_view name, const vovoro_env::bytes16& salt_hash,
                               std::string_view gecos)
    : table_writer(env, env._accounts, vovoro_env::save_accounts_flag, name, new_account(name, salt_hash, gecos)) {}

void account_writer::tier(tulk::tier t) {
  rec().tier = t;
  changed();
}

void account_writer::passwd(tulk::tier t, const vovoro_env::bytes16& salt_hash) {
  vovoro_env::Account& a = rec();
  // A lower number is a higher rank: t = 2 is refused for an account at tier 1 but accepted at
  // tier 2 or 3. The test precedes the assignment, so a refusal leaves the old hash in place.
  if (static_cast<uint32_t>(a.tier) < static_cast<uint32_t>(t)) throw std::runtime_error("Permission denied.");
  a.salt_hash = salt_hash;
  changed();
}

}  // namespace tulk
