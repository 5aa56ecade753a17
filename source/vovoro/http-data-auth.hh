// The checks behind the image data API: credentials of uploads (HTTP Basic
// with a project's name and password, verified against the project's
// secret), the percent-decoding of catalog targets, and the rule for the
// names and paths a request may use under the data folder.
//
// No shared state; any thread. project_password_opens takes the projects
// lock shared for a moment and spends one key derivation: call it on the
// pool (http-project-door.hh does, at the throttle's pace).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tulk {
class vovoro_env;
}

namespace tulk::http_PRIV {

struct basic_credentials {
  std::string user;  // the project
  std::string password;
};

// The name and password of an "Authorization: Basic ..." value; none when
// it is another scheme, not base64, or holds no ':'.
std::optional<basic_credentials> parse_basic(std::string_view field);

// Whether password opens the project's 32-hex-digit secret (salt bytes,
// then the digest the password must give).
bool secret_opens(std::string_view secret_hex, std::string_view password);

// Whether a and b are the same non-empty credential, in a time that tells
// nothing of where they differ.
bool same_credential(std::string_view a, std::string_view b);

// Whether the project exists and the password opens its secret.
bool project_password_opens(const vovoro_env& env, std::string_view project, std::string_view password);

// Decodes %XX escapes in place; false for a malformed escape or a decoded
// byte below 0x20 or '/'.
bool percent_decode_segment(std::string& s);

// A name or relative path that stays inside its folder and names no
// hidden file: no "..", no empty segment, no segment beginning with '.'.
bool safe_data_path(std::string_view path);

}  // namespace tulk::http_PRIV
