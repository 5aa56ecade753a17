/*
 * Checks which account tiers may commit which kind of change at each stage, how paths are derived
 * from names, and how changed tables reach their files. In the saving tests a writer marks its
 * table as changed, save_configs() writes the marked tables, and save_configs_end() makes the
 * following pass the last one. Some tests call the passes directly; others loop them on a thread
 * of their own, which must be told to end before it is joined. Write failures are provoked by a
 * directory that occupies the name of the new file.
 */
#include "vovoro/env.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corelib/print.hh"
#include "env-fixture.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/accounts.hh"
#include "vovoro/projects.hh"

namespace {

using tulk::delta_type;
using tulk::stage;
using tulk::tier;
using tulk::vovoro_env;
using bytes16 = vovoro_env::bytes16;

// The largest tier per kind (rows) and stage (columns) as the product
// defines it.
TEST(Permissions, Table) {
  // The table is filled on construction; prepare() is not needed for it.
  const vovoro_env env;
  // Lower tier numbers have more rights, and a limit is the highest number still admitted. For
  // add_edge_ in stage 2 the limit is 2, so tiers 0 to 2 may commit and 3 may not.
  const struct {
    delta_type kind;
    int limit[5];
  } rows[] = {
      {delta_type::add_edge_, {1, 3, 2, 2, 1}},  {delta_type::add_prop_, {1, 3, 3, 2, 1}},
      {delta_type::chg_prop_, {1, 2, 3, 2, 1}},  {delta_type::add_patch_, {1, 1, 1, 1, 1}},
      {delta_type::del_patch_, {1, 3, 2, 2, 1}}, {delta_type::proofread_, {1, 3, 3, 2, 1}},
      {delta_type::reset_proofread_, {1, 1, 1, 1, 1}},
  };
  // Seven kinds times five stages, so the table has no entry beyond the rows above.
  EXPECT_EQ(env.commit_permission.size(), 35u);
  for (const auto& r : rows)
    for (int s = 0; s < 5; ++s) {
      const auto it = env.commit_permission.find(vovoro_env::permission_key(static_cast<stage>(s), r.kind));
      ASSERT_NE(it, env.commit_permission.end());
      EXPECT_EQ(it->second, static_cast<tier>(r.limit[s])) << int(r.kind) << " in stage " << s;
      // No limit is above 3, so each tier from 4 to 10 must be refused everywhere.
      for (int t = 0; t <= 10; ++t)
        EXPECT_EQ(env.may_commit(static_cast<stage>(s), r.kind, static_cast<tier>(t)), t <= r.limit[s] && t < 4)
            << int(r.kind) << " stage " << s << " tier " << t;
    }
  // The key is the stage times 65536 plus the kind, here 131072 + 1025 = 132097. Kinds must stay
  // below 65536 or they would run into the next stage.
  EXPECT_EQ(vovoro_env::permission_key(stage::guarded, delta_type::add_edge_), 2 * 65536 + 1025);
}

TEST(Permissions, MissingEntriesAdmitRootAlone) {
  const vovoro_env env;
  // Runs one past the last stage, 4, so both a kind without a row and a stage without a column are
  // covered.
  for (int s = 0; s <= 5; ++s) {
    EXPECT_TRUE(env.may_commit(static_cast<stage>(s), delta_type::reset_proofread_0_, tier::root));
    EXPECT_FALSE(env.may_commit(static_cast<stage>(s), delta_type::reset_proofread_0_, tier::admin));
  }
  EXPECT_TRUE(env.may_commit(static_cast<stage>(5), delta_type::add_edge_, tier::root));
  EXPECT_FALSE(env.may_commit(static_cast<stage>(5), delta_type::add_edge_, tier::admin));
  EXPECT_FALSE(env.may_commit(static_cast<stage>(-1), delta_type::add_edge_, tier::admin));
  // A tier of -1 is below every limit, so comparing with the limit alone would let it through.
  EXPECT_FALSE(env.may_commit(stage::open, delta_type::add_edge_, static_cast<tier>(-1)));
}

class Env : public tulk_test::EnvFixture {};

TEST_F(Env, Paths) {
  auto& env = prepare();
  EXPECT_EQ(env.project_repo("p1"), "./REPO/p1.repo");
  EXPECT_EQ(env.image_catalog("p1", false), "./DATA/p1.catalog");
  // With true as the last argument the path is returned only if the file exists, otherwise an
  // empty string. With false the path is built without looking, as above.
  EXPECT_EQ(env.image_catalog("p1", true), "");
  EXPECT_EQ(env.image_data("p1", "a/b.webm", false), "./DATA/p1/a/b.webm");
  EXPECT_EQ(env.image_data("p1", "a/b.webm", true), "");
  // Takes no such flag: the path comes back only when the file is there.
  EXPECT_EQ(env.session_state("ann", "p1"), "");
  put("DATA/p1.catalog", "");
  put("DATA/p1/a/b.webm", "");
  put("STATE/ann@p1.tmp", "");
  EXPECT_EQ(env.image_catalog("p1", true), "./DATA/p1.catalog");
  EXPECT_EQ(env.image_data("p1", "a/b.webm", true), "./DATA/p1/a/b.webm");
  EXPECT_EQ(env.session_state("ann", "p1"), "./STATE/ann@p1.tmp");
  // The user stands before the @ and the project after it, so swapped names do not find the file.
  EXPECT_EQ(env.session_state("p1", "ann"), "");
}

TEST_F(Env, MissingDirectory) {
  vovoro_env env;
  // An empty name is not taken for the current directory: chdir("") fails with the same error as a
  // missing one.
  for (const std::string& d : {(dir / "none").string(), std::string()}) {
    try {
      env.prepare(d);
      // Reached only when prepare() did not throw.
      ADD_FAILURE() << d;
    } catch (const tulk::CliErrorMsg& e) {
      EXPECT_EQ(e.message(), "chdir(`" + d + "'): No such file or directory");
    }
  }
}

TEST_F(Env, WarnsWhenNoPasswordOpensAnAccount) {
  for (const char* initial : {static_cast<const char*>(nullptr), "", "start-pw"}) {
    // prepare() has not run yet in the first round, so the directory must be entered here for the
    // relative remove() to hit the right file. Each round then starts without an accounts file.
    std::filesystem::current_path(dir.path());
    std::filesystem::remove("accounts");
    if (initial)
      setenv("TULK_INIT_PASSWORD", initial, 1);
    else
      unsetenv("TULK_INIT_PASSWORD");
    testing::internal::CaptureStderr();
    prepare();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("TULK_INIT_PASSWORD");
    const bool warned = err.find("warning: TULK_INIT_PASSWORD is not set") != std::string::npos;
    // An empty password counts as unset, so two of the three rounds must warn.
    EXPECT_EQ(warned, !initial || !*initial) << err;
  }
  // Accounts with passwords of their own need no initial password.
  put("accounts", "ann:1:01020304e33b38affcd9a1de09947c1a:Ann\n");
  // The variable is unset at this point, so only the account in the file can keep the warning
  // away.
  testing::internal::CaptureStderr();
  prepare();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("TULK_INIT_PASSWORD"), std::string::npos);
}

TEST_F(Env, SavePassRetriesAFailedWrite) {
  auto& env = prepare();
  // The table is written under this name first, and a directory there makes the open fail. Unlike
  // missing permissions, that also works when the tests run as root.
  std::filesystem::create_directory(dir / "accounts@new");
  { tulk::account_writer(env, "root"); }  // marks the accounts file
  testing::internal::CaptureStderr();
  // The result says whether to go on calling, not whether the write succeeded; all_saved() tells
  // that.
  EXPECT_TRUE(env.save_configs());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("fatal: Failed to open passwd file.")) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "accounts"));
  EXPECT_FALSE(env.all_saved());

  // The next wake-up, for another file, writes the accounts too.
  std::filesystem::remove(dir / "accounts@new");
  { tulk::project_writer(env, "p", bytes16{}, ""); }
  // Only the project was marked anew. The accounts are written as well because the failed pass
  // left them marked.
  EXPECT_TRUE(env.save_configs());
  EXPECT_TRUE(std::filesystem::exists(dir / "accounts"));
  EXPECT_TRUE(std::filesystem::exists(dir / "projects"));
  EXPECT_TRUE(env.all_saved());

  env.save_configs_end();
  EXPECT_FALSE(env.save_configs());
  EXPECT_FALSE(env.save_configs()) << "the final flag stays set";
}

TEST_F(Env, FinalSaveWritesWhatIsLeftOrReportsIt) {
  auto& env = prepare();
  std::filesystem::create_directory(dir / "projects@new");
  // Set before any pass, so the one call below is both the first and the last. No writer has run:
  // prepare() itself left both tables to be written.
  env.save_configs_end();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(env.save_configs());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("fatal: Failed to open file: ./projects")) << err;
  // The failure of one table does not keep the other from being written.
  EXPECT_TRUE(std::filesystem::exists(dir / "accounts"));
  EXPECT_FALSE(env.all_saved());
}

// Writers on several threads while the save thread runs: every account
// reaches the file, and the final file holds them all.
TEST_F(Env, WritersAndSaveThread) {
  auto& env = prepare();
  // Loops until the pass after save_configs_end() returns false; without that call the join below
  // would never return.
  std::thread saver([&] {
    while (env.save_configs()) {
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&env, w] {
      for (int i = 0; i < 50; ++i) {
        // Thread and index make the name unique, as in u2x17, so no two threads touch the same
        // account.
        const std::string name = tulk::str_glue("u", w, "x", i).str();
        // The first writer creates the account and the second changes it. Both are temporaries
        // that end with their statements, before the reader on this thread is made.
        tulk::account_writer(env, name, bytes16{}, "G");
        tulk::account_writer(env, name).tier(tier::annotator);
        tulk::account_reader r(env, name);
        EXPECT_EQ(r.tier(), tier::annotator);
      }
    });
  // All writers must be done before the end is announced, or the last pass could miss their
  // changes.
  for (auto& t : writers) t.join();
  env.save_configs_end();
  saver.join();
  EXPECT_TRUE(env.all_saved());
  // prepare() replaces the environment and destroys the old one, so env must not be used from here
  // on. The new one knows only what the files hold.
  auto& again = prepare();
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 50; ++i) {
      tulk::account_reader r(again, tulk::str_glue("u", w, "x", i).str());
      ASSERT_TRUE(r);
      EXPECT_EQ(r.tier(), tier::annotator);
    }
}

// A change is waited for until its file holds it: the file is read right
// after the wait. A failed write ends the wait with its reason at once,
// and the change is saved at a later pass; after the final save there is
// nobody to wait for.
TEST_F(Env, WaitingForTheSaveOfAChange) {
  auto& env = prepare();
  std::thread saver([&] {
    while (env.save_configs()) {
    }
  });
  const auto file = [&](const char* name) { return tulk_test::read_file(dir / name); };
  for (int i = 0; i < 20; ++i) {
    const std::string name = tulk::str_glue("w", i).str();
    { tulk::account_writer(env, name, bytes16{}, "G"); }
    // An empty string means saved; anything else is the reason why not.
    EXPECT_EQ(env.wait_saved(vovoro_env::save_accounts_flag), "");
    // The newline and the colon fence in the name, so w1 is not found in the line of w10. A new
    // account is stored with 10 in its second field.
    EXPECT_NE(file("accounts").find("\n" + name + ":10:"), std::string::npos) << name;
  }
  { tulk::project_writer(env, "p1", bytes16{}, "d"); }
  // Flags can be combined, and the wait then covers both tables.
  EXPECT_EQ(env.wait_saved(vovoro_env::save_projects_flag | vovoro_env::save_accounts_flag), "");
  EXPECT_NE(file("projects").find("\np1:0:"), std::string::npos);
  // Nothing changed since: no wait.
  EXPECT_EQ(env.wait_saved(vovoro_env::save_projects_flag), "");

  std::filesystem::create_directory(dir / "accounts@new");  // the next write fails
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  { tulk::account_writer(env, "failing", bytes16{}, "G"); }
  const std::string why = env.wait_saved(vovoro_env::save_accounts_flag);
  // The bound is generous for slow machines; it only shows that a failed write ends the wait
  // instead of leaving it to hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(why.starts_with("Failed to open passwd file. (open(): ")) << why;
  // Asked again, still unsaved: the same reason, without waiting.
  EXPECT_EQ(env.wait_saved(vovoro_env::save_accounts_flag), why);
  // Must go before the next writer marks the table, or the pass it wakes would fail again.
  std::filesystem::remove(dir / "accounts@new");
  { tulk::account_writer(env, "later", bytes16{}, "G"); }
  EXPECT_EQ(env.wait_saved(vovoro_env::save_accounts_flag), "");
  testing::internal::GetCapturedStderr();
  // The earlier change was never dropped: it reached the file with the write that saved "later".
  EXPECT_NE(file("accounts").find("\nfailing:10:"), std::string::npos);

  env.save_configs_end();
  saver.join();
  { tulk::account_writer(env, "too-late", bytes16{}, "G"); }
  // The save thread has ended, so no pass will come for this change, and the wait must return at
  // once rather than block.
  EXPECT_EQ(env.wait_saved(vovoro_env::save_accounts_flag), "not saved: the server is stopping");
}

}  // namespace
