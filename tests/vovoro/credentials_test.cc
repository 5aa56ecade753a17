/*
 * Checks the credential helpers: password hashing and login, dated upload secrets, random tokens,
 * entity tags, and the rules for user and project names. Known digests fix the derivation first,
 * and the login tests then build on it by storing 16 bytes, a 4-byte salt and a 12-byte digest, in
 * a temporary account. hex() and from_hex() convert between bytes and the digits in the tables,
 * and message_of() turns a thrown error into text.
 */
#include "vovoro/credentials.hh"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>

#include "corelib/encode.hh"
#include "env-fixture.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/accounts.hh"
#include "vovoro/env.hh"

namespace {

using tulk::account_reader;
using tulk::account_writer;
using tulk::vovoro_env;
using bytes16 = vovoro_env::bytes16;
using tulk_test::message_of;

// Gives two digits per byte, so the string is sized to 2 * n before dump_binary fills it.
std::string hex(const unsigned char* p, size_t n) {
  std::string s(2 * n, '\0');
  tulk::dump_binary(s.data(), p, static_cast<int>(n));
  return s;
}

// Reads 16 bytes, so the text must hold at least 32 digits.
bytes16 from_hex(const std::string& h) {
  bytes16 b{};
  EXPECT_TRUE(tulk::parse_binary(b.data(), h.data(), 16)) << h;
  return b;
}

// Values from Python's hashlib.pbkdf2_hmac('sha512', text, salt, 2048, n).
TEST(Pbkdf2, KnownAnswers) {
  const struct {
    std::string text, salt, digest;
  } cases[] = {
      {"secret", "01020304", "e30c345e9cfc45c5afc6aab3"},
      {"abc", "deadbeef", "5efe52f71cc8d689ce39b084"},
      {"pass:word with \xc3\xa9", "00000001", "ca0c8f769ee310c8cdf5ae77"},
      {"token text", "0001020304050607", "b7192343717e65cd5026e5d2b5bc8496157ee16210557979ff7ab2a1"},
  };
  for (const auto& c : cases) {
    // Sized for the longest case, a salt of 16 digits (8 bytes) and a digest of 56 digits (28
    // bytes); a longer row in the table needs larger arrays.
    unsigned char salt[8], out[28];
    ASSERT_TRUE(tulk::parse_binary(salt, c.salt.data(), static_cast<int>(c.salt.size() / 2)));
    // The output length comes from the expected digest, so one function is checked both at the 12
    // bytes used for passwords and at 28.
    ASSERT_TRUE(tulk::credentials_PRIV::pbkdf2(c.text, salt, c.salt.size() / 2, out, c.digest.size() / 2));
    EXPECT_EQ(hex(out, c.digest.size() / 2), c.digest) << c.text;
  }
}

// A fresh environment holding one account with the given stored bytes.
class Login : public ::testing::Test {
 protected:
  // Stores the given bytes under "ann" and tries the password. The initial password must be in the
  // process environment before vovoro_env is built, and it is removed again right after, well
  // before the login: the object has taken its value by then, and later tests don't inherit it.
  bool login(const bytes16& stored, std::string_view password, const char* initial = nullptr) {
    if (initial)
      setenv("TULK_INIT_PASSWORD", initial, 1);
    else
      unsetenv("TULK_INIT_PASSWORD");
    vovoro_env env;
    unsetenv("TULK_INIT_PASSWORD");
    { account_writer w(env, "ann", stored, "Ann"); }
    account_reader r(env, "ann");
    EXPECT_TRUE(r);
    return r.login(password);
  }
};

TEST_F(Login, StoredHashFromPythonOpensWithItsPasswordOnly) {
  // Salt 01020304 and the digest of "secret" above: files written elsewhere
  // keep working.
  const bytes16 stored = from_hex("01020304e30c345e9cfc45c5afc6aab3");
  EXPECT_TRUE(login(stored, "secret"));
  // Near misses in case, length and last letter, plus the empty text, so that neither a prefix nor
  // a longer text is accepted.
  for (const char* wrong : {"Secret", "secre", "secret!", "", "secreu"}) EXPECT_FALSE(login(stored, wrong)) << wrong;
}

TEST_F(Login, PreparedHashRoundTrip) {
  bytes16 a, b;
  vovoro_env::prepare_hash(a, "abc");
  vovoro_env::prepare_hash(b, "abc");
  // Equal passwords still give different bytes, so a stored hash can't be found by hashing again
  // and comparing; login has to reuse the stored salt.
  EXPECT_NE(a, b) << "the salt is random";
  EXPECT_TRUE(login(a, "abc"));
  EXPECT_TRUE(login(b, "abc"));
  EXPECT_FALSE(login(a, "abd"));
  EXPECT_FALSE(login(a, "abcd"));
  EXPECT_FALSE(login(a, "ab"));
}

TEST_F(Login, InitialPasswordOpensAllZeroAccountsOnly) {
  const bytes16 zero{};
  // The all-zero hash is what a new root account carries, and the configured password stands in
  // for it until a real one is set.
  EXPECT_TRUE(login(zero, "start-pw", "start-pw"));
  EXPECT_FALSE(login(zero, "start-p", "start-pw"));
  EXPECT_FALSE(login(zero, "start-pw2", "start-pw"));
  EXPECT_FALSE(login(zero, "", "start-pw"));
  // Not configured (or configured empty): nothing opens it.
  EXPECT_FALSE(login(zero, ""));
  EXPECT_FALSE(login(zero, "start-pw"));
  // An empty setting counts as not configured; otherwise an empty password would open such an
  // account.
  EXPECT_FALSE(login(zero, "", ""));
  // A real hash is never opened by the initial password.
  bytes16 real;
  vovoro_env::prepare_hash(real, "own-pw");
  // Once an account has its own hash, the configured password no longer matters, whether or not it
  // is set.
  EXPECT_FALSE(login(real, "start-pw", "start-pw"));
  EXPECT_TRUE(login(real, "own-pw", "start-pw"));
}

TEST(Credentials, ShortTextsAreRefused) {
  bytes16 out;
  // Two characters are refused and three are accepted, which pins the limit on both sides for both
  // functions.
  EXPECT_EQ(message_of([&] { vovoro_env::prepare_hash(out, "ab"); }), "Password too short. (>=3)");
  EXPECT_EQ(message_of([&] { vovoro_env::prepare_secret(out, "ab"); }), "Password too short. (>=3)");
  EXPECT_NO_THROW(vovoro_env::prepare_hash(out, "abc"));
  EXPECT_NO_THROW(vovoro_env::prepare_secret(out, "abc"));
}

TEST(Credentials, SecretDateBytes) {
  // The year's last two digits and the day are stored as decimal digits, one per half byte, but
  // the month is a plain binary number. So 2030-12-31 gives 30, 0c, 31: the day 31 becomes 0x31,
  // while month 12 becomes 0x0c.
  const struct {
    int year, month, day;
    const char* bytes;
  } cases[] = {{2021, 10, 5, "210a05"}, {2030, 12, 31, "300c31"}, {2000, 1, 1, "000101"}, {1999, 9, 19, "990919"}};
  for (const auto& c : cases) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    unsigned char out[3];
    tulk::credentials_PRIV::put_date(out, tm);
    EXPECT_EQ(hex(out, 3), c.bytes) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Credentials, SecretIsTodaySaltedDigest) {
  bytes16 s;
  vovoro_env::prepare_secret(s, "upload pass");
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The date is taken in local time, so the expected value has to use localtime_r and not
  // gmtime_r.
  localtime_r(&now, &tm);
  unsigned char today[3];
  tulk::credentials_PRIV::put_date(today, tm);
  EXPECT_EQ(hex(s.data(), 3), hex(today, 3));  // a date change between the two calls would be a false alarm
  unsigned char digest[12];
  // The salt is the first four bytes, the three date bytes and one more. Its fourth byte has no
  // expected value of its own; it is checked through the digest, which depends on it.
  ASSERT_TRUE(tulk::credentials_PRIV::pbkdf2("upload pass", s.data(), 4, digest, 12));
  EXPECT_EQ(hex(s.data() + 4, 12), hex(digest, 12));
}

TEST(Credentials, TokenEncoding) {
  using tulk::credentials_PRIV::encode_token;
  const unsigned char zeros[36] = {};
  // Six bits make one character, so 36 bytes, or 288 bits, give 48 characters without remainder.
  EXPECT_EQ(encode_token(zeros, 36), std::string(48, 'a'));
  unsigned char ones[36];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  EXPECT_EQ(encode_token(ones, 36), std::string(48, '/'));
  // Low bits first: 0xC1 gives index 1, then its top two bits start the
  // next character.
  const unsigned char mixed[3] = {0xC1, 0x00, 0x00};
  EXPECT_EQ(encode_token(mixed, 3), "bdaa");
  // 0x3E is '+'; bits left at the end make one more character.
  const unsigned char plus[1] = {0x3E};
  EXPECT_EQ(encode_token(plus, 1), "+a");
}

TEST(Credentials, RandomTokens) {
  // The text is the same in each round, so 50 distinct results show that randomness goes into the
  // token besides the text.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = vovoro_env::random_token("same text");
    EXPECT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of(tulk::credentials_PRIV::kTokenAlphabet), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Credentials, EntityTag) {
  tulk_test::TempDir dir;
  const std::string path = (dir / "f").string();
  tulk_test::write_file(path, "x");
  // The tag is the file time in milliseconds, in quotes, with the rest cut off. A time of -2 s
  // plus 500000000 ns is -1.5 s and gives -1500; -1 s plus 999500000 ns is -0.5 ms and gives 0.
  const struct {
    time_t sec;
    long nsec;
    const char* tag;
  } cases[] = {
      {1, 500000000, "\"1500\""},
      {1700000000, 123999999, "\"1700000000123\""},
      {0, 0, "\"0\""},
      {-2, 500000000, "\"-1500\""},  // toward zero, not down
      {-1, 999500000, "\"0\""},
  };
  for (const auto& c : cases) {
    // Access and modification time are set alike.
    const timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::array<char, 128> out;
    const size_t n = vovoro_env::generate_etag(out, path);
    EXPECT_EQ(std::string(out.data(), n), c.tag);
  }
  std::array<char, 128> out;
  // The filler shows that a missing file leaves the buffer untouched, besides giving length 0.
  out.fill('#');
  EXPECT_EQ(vovoro_env::generate_etag(out, (dir / "missing").string()), 0u);
  EXPECT_EQ(out[0], '#');
}

TEST(Credentials, UserNames) {
  // The order of the checks shows in "a.-b": scanning stops at "-", and the dot just before it is
  // reported ahead of the bad character.
  const struct {
    const char* name;
    const char* error;  // "" when valid
  } cases[] = {
      {"a", ""},
      {"a1.b2", ""},
      {"Ann.Lee", ""},
      {"", "Username invalid: empty"},
      {"1a", "Username invalid: start with non-letter"},
      {".a", "Username invalid: start with non-letter"},
      {"a..b", "Username invalid: consecutive dots"},
      {"a.", "Username invalid: end with dot"},
      {"a-b", "Username contains invalid characters."},
      {"a:b", "Username contains invalid characters."},
      {"a.-b", "Username invalid: end with dot"},
      {"ann\n", "Username contains invalid characters."},
      {"\xc3\xa9", "Username invalid: start with non-letter"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of([&] { vovoro_env::check_username(c.name); });
    // message_of() returns "(no error)" when nothing is thrown, so an empty entry in the table
    // maps to that.
    EXPECT_EQ(got, *c.error ? c.error : "(no error)") << c.name;
  }
}

TEST(Credentials, ProjectNames) {
  EXPECT_NO_THROW(vovoro_env::check_project_name("brain.v2"));
  // Path pieces such as "../x" and "a/b" are refused along with names that break the user-name
  // rules.
  for (const char* bad : {"", "1x", "a..b", "a.", "a-b", "a:b", "../x", "a/b", "#x"}) {
    const std::string got = message_of([&] { vovoro_env::check_project_name(bad); });
    EXPECT_TRUE(got.starts_with("Illegal project name: ")) << bad << ": " << got;
  }
  EXPECT_EQ(message_of([] { vovoro_env::check_project_name("a b"); }), "Illegal project name: char not in [.0-9A-Za-z]");
}

}  // namespace
