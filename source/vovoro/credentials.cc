/*
 * Derives and checks salted password digests, makes random tokens and entity tags, and validates
 * names. A stored credential is 16 bytes, a four-byte salt followed by twelve bytes of PBKDF2
 * output, so account_reader::login can repeat the derivation from the record alone. prepare_hash
 * and prepare_secret write that layout and differ only in how they fill the salt. The helpers in
 * credentials_PRIV report failure by their return value, and the member functions turn it into an
 * exception or a message.
 */
#include "vovoro/credentials.hh"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "corelib/locator.hh"
#include "corelib/mt-safety.hh"
#include "corelib/print.hh"
#include "vovoro/accounts.hh"
#include "vovoro/env.hh"

namespace tulk {
namespace credentials_PRIV {

bool pbkdf2(std::string_view text, const unsigned char* salt, size_t salt_len, unsigned char* out, size_t n) {
  return PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt, static_cast<int>(salt_len),
                           kIterations, EVP_sha512(), static_cast<int>(n), out) == 1;
}

void hash_for_no_account(std::string_view password) {
  static const std::array<unsigned char, 4> salt = [] {
    std::array<unsigned char, 4> s{};
    // The digest is thrown away, so a fixed salt serves when the generator fails, and the
    // derivation still runs.
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) s = {0x5a, 0x17, 0xc3, 0x9e};
    return s;
  }();
  unsigned char digest[12];
  pbkdf2(password, salt.data(), salt.size(), digest, sizeof digest);
}

void put_date(unsigned char* out, const std::tm& tm) {
  // For 31 May 2024, tm_year is 124, which gives 24 and then 0x24; the day becomes 0x31 and the
  // month byte 5.
  const auto bcd = [](int v) { return static_cast<unsigned char>((v / 10) << 4 | v % 10); };
  out[0] = bcd((tm.tm_year + 1900) % 100);
  out[1] = static_cast<unsigned char>(tm.tm_mon + 1);
  out[2] = bcd(tm.tm_mday);
}

std::string encode_token(const unsigned char* bytes, size_t n) {
  std::string s;
  s.reserve((n * 8 + 5) / 6);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // At most 5 bits are left over from the byte before, so acc never holds more than 13. The
    // single byte 0xff yields index 63 ('/'), and its two remaining bits yield index 3 ('d').
    acc |= static_cast<uint32_t>(bytes[i]) << bits;
    bits += 8;
    for (; bits >= 6; bits -= 6, acc >>= 6) s += kTokenAlphabet[acc & 63];
  }
  if (bits > 0) s += kTokenAlphabet[acc & 63];
  return s;
}

// On ok or end_with_dot, end is where the scan stopped, so "ab-c" gives ok with end 2. For "a..b"
// it is 2, the second full stop; an empty text or a wrong first character leaves it 0.
Parser_PRIV::ErrorCode scan_name(std::string_view s, size_t& end) {
  end = 0;
  if (s.empty()) return Parser_PRIV::empty;
  if (AsciiTables::char_class(static_cast<unsigned char>(s[0])) != 0) return Parser_PRIV::start_with_non_letter;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    const uint8_t cls = AsciiTables::char_class(static_cast<unsigned char>(s[i]));
    if (cls > 2) break;
    if (cls == 2 && s[i - 1] == '.') {
      end = i;
      return Parser_PRIV::consecutive_dots;
    }
  }
  end = i;
  return s[i - 1] == '.' ? Parser_PRIV::end_with_dot : Parser_PRIV::ok;
}

}  // namespace credentials_PRIV

using namespace credentials_PRIV;

namespace {

void check_length(std::string_view text) {
  if (text.size() < 3) throw std::runtime_error("Password too short. (>=3)");
}

void random_bytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("Failed to generate random salt.");
}

}  // namespace

void vovoro_env::prepare_hash(bytes16& out, std::string_view password) {
  check_length(password);
  // The salt has to be in place before the derivation, which reads it from the same buffer it
  // writes the digest to.
  random_bytes(out.data(), 4);
  if (!pbkdf2(password, out.data(), 4, out.data() + 4, 12))
    throw std::runtime_error("Failed to calculate password hash.");
}

void vovoro_env::prepare_secret(bytes16& out, std::string_view text) {
  check_length(text);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  {
    std::lock_guard lock(MT_SAFETY_LOCKS::tmbuf);
    localtime_r(&now, &tm);
  }
  put_date(out.data(), tm);
  // The date and this one random byte together are the four-byte salt, so both must be written
  // before pbkdf2 runs.
  random_bytes(out.data() + 3, 1);
  if (!pbkdf2(text, out.data(), 4, out.data() + 4, 12)) throw std::runtime_error("Failed to calculate hash.");
}

std::string vovoro_env::random_token(std::string_view) {
  // 36 bytes are 288 bits, exactly 48 characters with no bits left over. The argument is not used.
  unsigned char bytes[36];
  random_bytes(bytes, sizeof bytes);
  return encode_token(bytes, sizeof bytes);
}

size_t vovoro_env::generate_etag(std::array<char, 128>& out, std::string_view path) {
  struct stat st;
  // The copy supplies the terminating null that a string_view need not have. On failure the result
  // is 0 and out is left as it was.
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return generate_etag(out, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

size_t vovoro_env::generate_etag(std::array<char, 128>& out, int64_t seconds, int64_t nanoseconds) {
  // Whole milliseconds toward zero, also before 1970.
  const int64_t ns = seconds * 1000000000 + nanoseconds;
  const std::string tag = str_glue('"', ns / 1000000, '"').str();
  // No terminating null is written, so callers must go by the returned length: 1 s and 234567890
  // ns give "1234" with its quotes, 6 characters.
  tag.copy(out.data(), out.size());
  return tag.size();
}

void vovoro_env::check_username(std::string_view name) {
  size_t end;
  const Parser_PRIV::ErrorCode code = scan_name(name, end);
  if (code != Parser_PRIV::ok) report("Username invalid: ", Parser_PRIV::text(code));
  // scan_name accepts a valid beginning, so a name like "ab-c" is only refused here, where the
  // scan ended at 2 of 4.
  if (end != name.size()) throw std::runtime_error("Username contains invalid characters.");
}

void vovoro_env::check_project_name(std::string_view name) {
  if (const char* why = check_name(name.data(), static_cast<int>(name.size()))) report("Illegal project name: ", why);
}

bool account_reader::login(std::string_view password) const {
  const vovoro_env::bytes16& stored = rec().salt_hash;
  if (stored == vovoro_env::bytes16{}) {
    const std::string& initial = _env._initial_password;
    // The sizes must match first, because CRYPTO_memcmp reads password.size() bytes from both
    // buffers. An empty initial password refuses every login on this path.
    return !initial.empty() && initial.size() == password.size() &&
           CRYPTO_memcmp(initial.data(), password.data(), password.size()) == 0;
  }
  unsigned char digest[12];
  if (!pbkdf2(password, stored.data(), 4, digest, sizeof digest))
    throw std::runtime_error("Failed to calculate password hash.");
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(digest, stored.data() + 4, sizeof digest) == 0;
}

}  // namespace tulk
