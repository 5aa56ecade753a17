/*
 * Reads an access list and answers which tier it gives a user. parse_acl_file() sorts lines into
 * named users and rules bounded by a tier, and get_acl() looks for the name first and then for the
 * first rule that covers the user's own tier. That lookup relies on the ascending order the parser
 * leaves the rules in.
 */
#include <algorithm>
#include <charconv>
#include <istream>
#include <stdexcept>
#include <system_error>

#include "corelib/print.hh"
#include "vovoro/credentials.hh"
#include "vovoro/env.hh"

namespace tulk {
namespace {

// A decimal number at the start of s, at most 32 bits; s is left after it.
uint32_t take_number(std::string_view& s) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Raised when no digit comes first or the value exceeds 32 bits. From "12:3" the function
  // returns 12 and leaves ":3" for tier_part().
  if (ec != std::errc()) throw std::system_error(std::make_error_code(ec));
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

// Nothing (tier 0), or ':' and a decimal tier filling the rest.
tier tier_part(std::string_view s) {
  if (s.empty()) return tier::root;
  if (s.front() != ':') throw std::runtime_error("invalid sep");
  s.remove_prefix(1);
  const uint32_t t = take_number(s);
  if (!s.empty()) throw std::runtime_error("extra chars");
  return static_cast<tier>(t);
}

}  // namespace

std::unique_ptr<vovoro_env::AclInfo> vovoro_env::AclInfo::parse_acl_file(std::istream& in) {
  auto acl = std::make_unique<AclInfo>();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest = line;
    if (rest.front() == '*') {
      acl->rules.emplace_back(tier::nobody, tier_part(rest.substr(1)));
    } else if (rest.front() == '@') {
      rest.remove_prefix(1);
      const auto bound = static_cast<tier>(take_number(rest));
      acl->rules.emplace_back(bound, tier_part(rest));
    } else {
      size_t end;
      const Parser_PRIV::ErrorCode code = credentials_PRIV::scan_name(rest, end);
      if (code != Parser_PRIV::ok) report("username invalid: ", Parser_PRIV::text(code));
      const tier t = tier_part(rest.substr(end));
      // The key is cut from line itself, as end counts from its start. For a repeated name the
      // last entry wins.
      const auto [it, added] = acl->users.try_emplace(line.substr(0, end), t);
      if (!added) {
        print("overriding acl for ", it->first);
        it->second = t;
      }
    }
  }
  // getline() also stops on a read error, and without this test a partly read list would pass for
  // a complete one.
  if (in.bad()) throw std::runtime_error("Failed to read acl list.");
  // A list with no entries gives a null pointer, which must be checked before get_acl(), since
  // that takes a reference.
  if (acl->users.empty() && acl->rules.empty()) return nullptr;
  // Stable, so among rules with equal bounds the first in the file wins.
  std::stable_sort(acl->rules.begin(), acl->rules.end(), [](const auto& a, const auto& b) {
    return static_cast<uint32_t>(a.first) < static_cast<uint32_t>(b.first);
  });
  return acl;
}

tier vovoro_env::get_acl(const AclInfo& acl, std::string_view u, tier t) {
  if (const auto it = acl.users.find(u); it != acl.users.end()) return it->second;
  // With the rules @2:1 and @5:3, a user of tier 2 gets 1 and a user of tier 3 skips the first
  // rule and gets 3.
  for (const auto& [bound, given] : acl.rules)
    if (static_cast<uint32_t>(bound) >= static_cast<uint32_t>(t)) return given;
  return tier::root;
}

}  // namespace tulk
