/*
 * Turns what a request claims into plain yes-or-no answers before the image data API touches a
 * file or a project. An Authorization value is split into user and password, and the password is
 * then run through the key derivation and compared with the stored secret. Targets are
 * percent-decoded first and checked as paths afterwards, so that an escaped dot is judged as a
 * dot. Nothing is kept between calls.
 */
#include "vovoro/http-data-auth.hh"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "corelib/ascii-tables.hh"
#include "vovoro/credentials.hh"
#include "vovoro/projects.hh"

namespace tulk::http_PRIV {

namespace {

// Values of 16 and up from the table are no hex digits and become -1, which callers test before
// they shift.
int hex_value(char c) {
  const unsigned v = AsciiTables::digit(static_cast<unsigned char>(c));
  return v < 16 ? static_cast<int>(v) : -1;
}

}  // namespace

std::optional<basic_credentials> parse_basic(std::string_view field) {
  constexpr std::string_view kScheme = "Basic ";
  if (field.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < kScheme.size(); ++i)
    if ((field[i] | 0x20) != (kScheme[i] | 0x20)) return std::nullopt;
  // Compared exactly, since the case folding above would also take a zero byte for a space.
  if (field[kScheme.size() - 1] != ' ') return std::nullopt;
  std::string_view code = field.substr(kScheme.size());
  while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
  while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
  // Whole groups of four make the output size exact, and the cap keeps the length well within an
  // int.
  if (code.empty() || code.size() % 4 != 0 || code.size() > 4096) return std::nullopt;
  // Padding only ends the code, one or two characters of its last group:
  // the block decoder counts each as a zero byte of that group, so no more
  // than it decoded is taken off again.
  const std::size_t data = code.find('=');
  const std::size_t padding = data == std::string_view::npos ? 0 : code.size() - data;
  if (padding > 2 || code.find_first_not_of('=', code.size() - padding) != std::string_view::npos)
    return std::nullopt;
  std::vector<unsigned char> out(code.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(code.data()),
                                static_cast<int>(code.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // "YTo=" decodes to three bytes, less one for padding: "a:", a user with an empty password.
  const std::string text(reinterpret_cast<const char*>(out.data()), out.size() - padding);
  // The first colon splits, so a password may itself hold colons.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return basic_credentials{text.substr(0, colon), text.substr(colon + 1)};
}

bool secret_opens(std::string_view secret_hex, std::string_view password) {
  if (secret_hex.size() != 32) return false;
  std::array<unsigned char, 16> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const int hi = hex_value(secret_hex[2 * i]), lo = hex_value(secret_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    secret[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // The 16 bytes are 4 of salt, then 12 of digest.
  std::array<unsigned char, 12> digest{};
  if (!credentials_PRIV::pbkdf2(password, secret.data(), 4, digest.data(), digest.size())) return false;
  return CRYPTO_memcmp(digest.data(), secret.data() + 4, digest.size()) == 0;
}

// An empty value matches nothing, so a connection that has verified no credential yet is never
// taken as verified.
bool same_credential(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool project_password_opens(const vovoro_env& env, std::string_view project, std::string_view password) {
  std::string secret;
  {
    project_reader p(env, project);
    if (!p) {
      credentials_PRIV::hash_for_no_account(password);  // a refusal takes as long either way
      return false;
    }
    // Copied out so that the reader is gone before the slow derivation starts.
    secret = p.secret();
  }
  return secret_opens(secret, password);
}

// Decodes once: "%2541" gives "%41". On failure s keeps its old text.
bool percent_decode_segment(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi << 4 | lo);
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == '/') return false;
    out += c;
  }
  s = std::move(out);
  return true;
}

// Refuses ".." even inside a name, as in "a..b"; a trailing slash leaves an empty last segment and
// fails too.
bool safe_data_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg.empty() || seg.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace tulk::http_PRIV
