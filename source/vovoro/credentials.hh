// The steps behind the credential operations of tulk::vovoro_env, shared
// by the account and access-list code and exposed for tests. No shared
// state; any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "corelib/ascii-tables.hh"

namespace tulk::credentials_PRIV {

constexpr int kIterations = 2048;

// n bytes of PBKDF2-HMAC-SHA512 of text with the salt; false on failure.
bool pbkdf2(std::string_view text, const unsigned char* salt, size_t salt_len, unsigned char* out, size_t n);

// Spends the time of one check of a stored password (PBKDF2 under a salt
// made once per process) on a name that has no account, so that a refusal
// takes as long whether the name exists or not.
void hash_for_no_account(std::string_view password);

// The first three bytes of a project secret for the local date tm: the
// year modulo 100 and the day in binary-coded decimal, the month (1-12) as
// a plain number.
void put_date(unsigned char* out, const std::tm& tm);

// The 64-character alphabet of web-login tokens, index 0 'a', 26 'A',
// 52 '0', 62 '+', 63 '/'.
inline constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

// The bytes as token characters, 6 bits each, low bits first; left-over
// bits make one more character.
std::string encode_token(const unsigned char* bytes, size_t n);

// Scans a name that starts at s[0]: a letter, then letters, digits and
// single full stops, up to the first other character (its index in end).
// The name must not end with a full stop.
Parser_PRIV::ErrorCode scan_name(std::string_view s, size_t& end);

}  // namespace tulk::credentials_PRIV
