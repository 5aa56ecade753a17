// Parsers for a TCP port and a repository locator, and the check of user,
// repository and plugin names. No shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tulk {

// The n characters must be the decimal digits of 1..65535 (leading zeros
// allowed). Throws std::runtime_error "invalid PORT" or "PORT out of range".
uint16_t parse_port(const char* s, size_t n);

// Splits "[[user@]host:port/]repo" (blanks around it ignored). Only the
// parts present are assigned; the others keep the caller's values, and
// nothing is assigned when it throws std::runtime_error ("invalid char",
// "empty REPO", "empty USER", "empty HOST:PORT", "wrong HOST:PORT",
// "empty HOST", "empty PORT" or a parse_port text).
void parse_repo(const std::string& locator, std::string& user, std::string& host, uint16_t& port,
                std::string& repo);

// parse_repo for a command-line argument: its refusal becomes a
// tulk::reported_error with the same text (the usage error of the tools).
void parse_repo_argument(const std::string& locator, std::string& user, std::string& host, uint16_t& port,
                         std::string& repo);

// Null when s[0..len) is a valid name: an ASCII letter first, then letters,
// digits and single dots, ending in a letter or digit. Otherwise a static
// text with the reason.
const char* check_name(const char* s, int len);

}  // namespace tulk
