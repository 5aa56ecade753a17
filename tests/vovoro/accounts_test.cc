/*
 * Exercises the accounts file from start-up to save. A test puts a text in the fixture's
 * directory, prepare() loads it into an environment, account_reader and account_writer open one
 * record by name, and save_accounts_list() writes the result back. Changes stay in memory until
 * that save, so file checks come after it. Calling prepare() again acts as a restart that sees
 * just what reached the disk. Writers sit in their own block or statement, so they are gone before
 * the next reader or save.
 */
#include "vovoro/accounts.hh"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corelib/encode.hh"
#include "env-fixture.hh"

namespace {

using tulk::account_reader;
using tulk::account_writer;
using tulk::tier;
using tulk_test::message_of;
using bytes16 = tulk::vovoro_env::bytes16;

const std::string kHeader = "# List of accounts:: name:tier:password-hash:gecos";
const std::string kZeros(32, '0');
// Four salt bytes, 01020304, followed by the twelve digest bytes of the password "secret"; the
// login checks below depend on this pairing.
const std::string kHash = "01020304e33b38affcd9a1de09947c1a";

class Accounts : public tulk_test::EnvFixture {};

TEST_F(Accounts, FreshDirectoryWritesHeaderAndRoot) {
  auto& env = prepare();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "STATE"));
  {
    account_reader root(env, "root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root.tier(), tier::root);
    EXPECT_EQ(root.gecos(), "Super Administrator");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "accounts")) << "nothing is written before the save";
  env.save_accounts_list();
  // The all-zero hash marks an account with no password of its own yet.
  EXPECT_EQ(get("accounts"), kHeader + "\n\nroot:0:" + kZeros + ":Super Administrator\n");
  // Read back and saved again: unchanged, so nothing is written.
  auto& again = prepare();
  again.save_accounts_list();
  EXPECT_EQ(entries("accounts"), std::vector<std::string>{"accounts"});
}

TEST_F(Accounts, FieldsAsRead) {
  // Each record probes one reading rule: leading zeros in a tier are dropped (0003 is 3), the
  // largest 32-bit value fits and equals tier -1, a gecos may be empty or hold colons since the
  // split ends at the third one, and a carriage return before the line feed stays in the gecos.
  put("accounts", "ann:0003:" + kHash + ":Ann: the first\n" +  //
                      "bob:4294967295:" + kZeros + ":\n" +      //
                      "cy:2:" + kHash + ":Cy\r\n");
  auto& env = prepare();
  const struct {
    const char* name;
    tier t;
    const char* gecos;
  } want[] = {{"ann", tier{3}, "Ann: the first"}, {"bob", static_cast<tier>(-1), ""}, {"cy", tier{2}, "Cy\r"}};
  for (const auto& w : want) {
    account_reader r(env, w.name);
    ASSERT_TRUE(r) << w.name;
    EXPECT_EQ(r.tier(), w.t) << w.name;
    EXPECT_EQ(r.gecos(), w.gecos) << w.name;
  }
  EXPECT_FALSE(account_reader(env, "dan"));
  EXPECT_TRUE(account_reader(env, "ann").login("secret"));
}

TEST_F(Accounts, BrokenFilesStopTheStart) {
  const std::string good = "ann:1:" + kHash + ":Ann\n";
  // The error repeats the whole line for a bad field, but just the name for a duplicate. A hash
  // one digit short or long fails on its length as salt-and-hash, while the right length with a
  // "g" in it fails as passwd. Tier 4294967296 is one past the 32-bit limit.
  const struct {
    std::string line, error;
  } cases[] = {
      {"root:0:" + kZeros, "Too few fields: root:0:" + kZeros},
      {"root", "Too few fields: root"},
      {"root:0:" + kZeros.substr(1) + ":x", "Failed to parse salt-and-hash: root:0:" + kZeros.substr(1) + ":x"},
      {"root:0:" + kZeros + "0:x", "Failed to parse salt-and-hash: root:0:" + kZeros + "0:x"},
      {"root:0:" + kZeros.substr(1) + "g:x", "Failed to parse passwd: root:0:" + kZeros.substr(1) + "g:x"},
      {"root::" + kZeros + ":x", "Failed to parse tier: root::" + kZeros + ":x"},
      {"root:-1:" + kZeros + ":x", "Failed to parse tier: root:-1:" + kZeros + ":x"},
      {"root:+1:" + kZeros + ":x", "Failed to parse tier: root:+1:" + kZeros + ":x"},
      {"root:1a:" + kZeros + ":x", "Failed to parse tier: root:1a:" + kZeros + ":x"},
      {"root:4294967296:" + kZeros + ":x", "Failed to parse tier: root:4294967296:" + kZeros + ":x"},
      {"ann:2:" + kZeros + ":Again", "Duplicated name: ann"},
      // The name is checked before the hash digits.
      {"ann:2:" + kZeros.substr(1) + "g:Again", "Duplicated name: ann"},
  };
  for (const auto& c : cases) {
    const std::string text = kHeader + "\n" + good + c.line + "\n";
    // The bad line follows a valid header and record, so the failure comes from that line alone,
    // and a failed start must leave the file byte for byte as it was.
    put("accounts", text);
    EXPECT_EQ(prepare_error(), "./accounts: " + c.error) << c.line;
    EXPECT_EQ(get("accounts"), text);
  }
}

TEST_F(Accounts, AccountsFolderIsNoFile) {
  std::filesystem::create_directory(dir / "accounts");
  EXPECT_EQ(prepare_error(), "./accounts: passwd file error");
}

TEST_F(Accounts, RewriteKeepsCommentsInPlaceAndBacksUp) {
  // The missing final line feed matters: appending a record straight after it would glue "carl"
  // onto the comment, so the save has to add one first.
  const std::string old = "# users\n"
                          "ann:1:" + kHash + ":Ann\n"
                          "\n"
                          "# the proofreaders\n"
                          "bob:3:" + kHash + ":Bob\n"
                          "# end";  // no final line feed
  put("accounts", old);
  auto& env = prepare();
  bytes16 h;
  tulk::vovoro_env::prepare_hash(h, "carl-pw");
  {
    // This constructor form creates a record; no tier is passed, and the saved line shows that a
    // new account starts at 10.
    account_writer w(env, "carl", h, "Carl: new");
    ASSERT_TRUE(w);
  }
  { account_writer(env, "ann").tier(tier::annotator); }
  env.save_accounts_list();
  const std::string text = get("accounts");
  char carl[33];
  // Sixteen bytes become 32 hex digits. The expected text takes exactly 32 characters, so it does
  // not rely on a terminator.
  tulk::dump_binary(carl, h.data(), 16);
  EXPECT_EQ(text, "# users\n"
                  "ann:2:" + kHash + ":Ann\n"
                  "\n"
                  "# the proofreaders\n"
                  "bob:3:" + kHash + ":Bob\n"
                  "# end\n"
                  "carl:10:" + std::string(carl, 32) + ":Carl: new\n");
  // The time in the backup's name can't be predicted, so its length is compared instead, and the
  // content must be the old text without the added line feed.
  const auto names = entries("accounts@");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), std::string("accounts@YYYY-MM-DD@HHMMSS").size()) << names[0];
  EXPECT_EQ(get(names[0]), old);
  // The new account logs in after a restart.
  EXPECT_TRUE(account_reader(prepare(), "carl").login("carl-pw"));
}

TEST_F(Accounts, CommentOnlyFileGetsTheNewRecordLast) {
  put("accounts", "# a\n\n# b\n");
  auto& env = prepare();
  // The built-in root appears when there is no accounts file; a file that exists but holds no
  // records does not bring it in.
  EXPECT_FALSE(account_reader(env, "root"));
  { account_writer(env, "ann", bytes16{}, "Ann"); }
  env.save_accounts_list();
  EXPECT_EQ(get("accounts"), "# a\n\n# b\nann:10:" + kZeros + ":Ann\n");
}

TEST_F(Accounts, WriterRefusesFieldsThatBreakTheFile) {
  auto& env = prepare();
  // A colon in the name would shift the fields, a leading "#" would turn the record into a
  // comment, and line breaks would split it. The gecos is the last field, so colons are allowed
  // there.
  for (const auto& [name, gecos] : std::vector<std::pair<std::string, std::string>>{
           {"a:b", "x"}, {"#ann", "x"}, {"an\nn", "x"}, {"ann", "two\nlines"}, {"ann", "cr\r"}}) {
    EXPECT_THROW(account_writer(env, name, bytes16{}, gecos), std::runtime_error) << name << "/" << gecos;
    EXPECT_FALSE(account_reader(env, name));
  }
  // The lock was released by the failed constructor.
  EXPECT_TRUE(account_writer(env, "ann", bytes16{}, "Ann: colons are fine"));
}

TEST_F(Accounts, CreatingAnExistingNameChangesNothing) {
  auto& env = prepare();
  {
    // For a name already taken the writer tests false rather than throwing, and neither the hash
    // nor the gecos given here replaces the stored one.
    account_writer w(env, "root", bytes16{1}, "Imposter");
    EXPECT_FALSE(w);
  }
  account_reader r(env, "root");
  EXPECT_EQ(r.gecos(), "Super Administrator");
  EXPECT_EQ(r.tier(), tier::root);
}

TEST_F(Accounts, OpeningWithoutChangeWritesNothing) {
  put("accounts", kHeader + "\nann:1:" + kHash + ":Ann\n");
  auto& env = prepare();
  { EXPECT_TRUE(account_writer(env, "ann")); }
  // A rewrite would have left a backup beside the file, so a single entry shows that opening a
  // writer does not count as a change.
  env.save_accounts_list();
  EXPECT_EQ(entries("accounts"), std::vector<std::string>{"accounts"});
}

TEST_F(Accounts, PasswdNeedsAtLeastTheAccountsRank) {
  put("accounts", "adm:1:" + kHash + ":A\n");
  auto& env = prepare();
  bytes16 h;
  tulk::vovoro_env::prepare_hash(h, "new-pw");
  // Lower numbers rank higher. The account has tier 1, so a caller of tier 2 is refused and the
  // old password still works; a caller of equal tier 1 is accepted below.
  EXPECT_EQ(message_of([&] { account_writer(env, "adm").passwd(tier::annotator, h); }), "Permission denied.");
  EXPECT_TRUE(account_reader(env, "adm").login("secret"));
  account_writer(env, "adm").passwd(tier::admin, h);
  EXPECT_TRUE(account_reader(env, "adm").login("new-pw"));
}

TEST_F(Accounts, FailedWriteKeepsTheOldFile) {
  const std::string old = "ann:1:" + kHash + ":Ann\n";
  put("accounts", old);
  put("projects", "");
  auto& env = prepare();
  { account_writer(env, "ann").tier(tier::proofreader); }
  // The directory occupies the name the new file is written under, which makes the open fail
  // before the real file is touched.
  std::filesystem::create_directory(dir / "accounts@new");  // cannot be created as a file
  const std::string why = message_of([&] { env.save_accounts_list(); });
  EXPECT_TRUE(why.starts_with("Failed to open passwd file. (open(): ")) << why;
  EXPECT_EQ(get("accounts"), old);
  EXPECT_FALSE(env.all_saved());
  std::filesystem::remove(dir / "accounts@new");
  // No further edit is made here: the failed save kept the change pending, so repeating it is
  // enough.
  env.save_accounts_list();
  EXPECT_TRUE(env.all_saved());
  EXPECT_EQ(get("accounts"), "ann:3:" + kHash + ":Ann\n");
}

}  // namespace
