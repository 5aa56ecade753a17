/*
 * Checks how the list of projects and the access lists are read at start, changed in memory and
 * written back. Most tests put files into a fresh directory, call prepare() to load them, and look
 * through project_reader or change through project_writer. Changes reach the disk with
 * save_projects_list(), so tests compare the file text after it, or prepare again to read it back.
 * Bad files are expected to stop prepare() with a message that names the file.
 */
#include "vovoro/projects.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "corelib/encode.hh"
#include "env-fixture.hh"

namespace {

using tulk::project_reader;
using tulk::project_writer;
using tulk::stage;
using tulk::tier;
using tulk::vovoro_env;
using tulk_test::message_of;
using bytes16 = vovoro_env::bytes16;

const std::string kHeader = "# List of projects:: name:stage:secret:description";
// 32 hex digits, the text form of a 16-byte secret.
const std::string kSecret = "210a05aa00112233445566778899aabb";

class Projects : public tulk_test::EnvFixture {};

TEST_F(Projects, FreshDirectory) {
  auto& env = prepare();
  for (const char* d : {"REPO", "ACL", "DATA"}) EXPECT_TRUE(std::filesystem::is_directory(dir / d)) << d;
  EXPECT_TRUE(env.projects().empty());
  env.save_projects_list();
  EXPECT_EQ(get("projects"), kHeader + "\n\n");
}

TEST_F(Projects, FieldsAndAccessLists) {
  // The description is whatever follows the third colon, so it may contain colons itself; cortex
  // shows that it may also be empty.
  put("projects", kHeader + "\n" +                              //
                      "brain:2:" + kSecret + ":Whole brain: v2\n" +  //
                      "cortex:0:" + kSecret + ":\n");
  put("ACL/brain", "# who\nalice:2\n@3:4\n*:99\n");
  put("ACL/cortex", "# nothing but comments\n\n");
  auto& env = prepare();
  auto names = env.projects();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"brain", "cortex"}));
  {
    project_reader p(env, "brain");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.stage(), stage::guarded);
    EXPECT_EQ(p.desc(), "Whole brain: v2");
    EXPECT_EQ(p.secret(), kSecret);
    ASSERT_NE(p.acl(), nullptr);
    // Her own line, alice:2, decides: neither the "*" line nor the tier passed in is returned.
    EXPECT_EQ(vovoro_env::get_acl(*p.acl(), "alice", tier::proofreader), tier::annotator);
  }
  // A list with nothing but comments counts as no list at all.
  EXPECT_EQ(project_reader(env, "cortex").acl(), nullptr);
  EXPECT_FALSE(project_reader(env, "retina"));
}

TEST_F(Projects, BrokenFilesStopTheStart) {
  const std::string good = "brain:1:" + kSecret + ":B\n";
  // One digit short. Alone it fails for its length (secret a); with an "x" added the length is
  // right but the digit is not (secret b).
  const std::string s31 = kSecret.substr(1);
  const struct {
    std::string line, acl, error;
  } cases[] = {
      {"p:1", "", "Too few fields: p:1"},
      {"p:1:" + s31 + ":d", "", "Failed to parse secret a: p:1:" + s31 + ":d"},
      {"p:1:" + s31 + "x:d", "", "Failed to parse secret b: p:1:" + s31 + "x:d"},
      {"p:one:" + kSecret + ":d", "", "Failed to parse stage: p:one:" + kSecret + ":d"},
      {"p::" + kSecret + ":d", "", "Failed to parse stage: p::" + kSecret + ":d"},
      {"brain:1:" + kSecret + ":d", "", "Duplicated name: brain"},
      {"p:1:" + kSecret + ":d", "alice=2\n", "invalid sep"},
      {"p:1:" + kSecret + ":d", "alice:2x\n", "extra chars"},
      {"p:1:" + kSecret + ":d", "1alice:2\n", "username invalid: start with non-letter"},
  };
  for (const auto& c : cases) {
    const std::string text = kHeader + "\n" + good + c.line + "\n";
    put("projects", text);
    // Each case starts without a list for p, so one written for an earlier case cannot cause the
    // error.
    std::filesystem::remove(dir / "ACL/p");
    if (!c.acl.empty()) put("ACL/p", c.acl);
    // The message names the file it is about.
    const std::string file = c.acl.empty() ? "./projects: " : "./ACL/p: ";
    EXPECT_EQ(prepare_error(), file + c.error) << c.line << " / " << c.acl;
    // A start that fails must leave the file exactly as it was.
    EXPECT_EQ(get("projects"), text);
  }
}

TEST_F(Projects, UnreadableAccessListStopsTheStart) {
  put("projects", "p:1:" + kSecret + ":d\n");
  std::filesystem::create_directories(dir / "ACL/p");  // a folder reads as an error
  EXPECT_EQ(prepare_error(), "./ACL/p: Failed to read acl list.");
}

TEST_F(Projects, ProjectsFolderIsNoFile) {
  std::filesystem::create_directory(dir / "projects");
  EXPECT_EQ(prepare_error(), "./projects: group file error");
}

TEST_F(Projects, WriterCreatesChecksAndKeepsOrder) {
  put("projects", "# top\nbrain:1:" + kSecret + ":B\n# after brain\n");
  auto& env = prepare();
  bytes16 secret;
  vovoro_env::prepare_secret(secret, "upload-pass");
  // Among these are the empty name, a leading digit, the field separator, a path, a trailing dot
  // and the comment sign.
  for (const char* bad : {"", "1x", "a:b", "../etc", "a b", "x.", "#p"})
    EXPECT_TRUE(message_of([&] { project_writer(env, bad, secret, ""); }).starts_with("Illegal project name: "))
        << bad;
  EXPECT_EQ(message_of([&] { project_writer(env, "ok", secret, "two\nlines"); }), "Line break in a field.");
  {
    project_writer w(env, "retina", secret, "");
    ASSERT_TRUE(w);
  }
  // Creating a name that exists gives an empty writer and leaves the old description in place.
  EXPECT_FALSE(project_writer(env, "brain", secret, "again"));
  EXPECT_EQ(project_reader(env, "brain").desc(), "B");
  {
    // Without a secret the writer opens an existing project instead of creating one.
    project_writer w(env, "retina");
    w.stage(static_cast<stage>(-1));  // any number a request parses must read back
    EXPECT_THROW(w.desc("a\rb"), std::runtime_error);
    w.desc("Retina");
  }
  env.save_projects_list();
  char hex[33];
  tulk::dump_binary(hex, secret.data(), 16);
  // The comments and brain keep their places and the new project goes to the end. Stage -1 is
  // written as an unsigned 32-bit number, 4294967295, and the refused description left nothing
  // behind.
  EXPECT_EQ(get("projects"), "# top\nbrain:1:" + kSecret + ":B\n# after brain\nretina:4294967295:" +
                                 std::string(hex, 32) + ":Retina\n");
  auto& again = prepare();
  project_reader p(again, "retina");
  EXPECT_EQ(p.stage(), static_cast<stage>(-1));
  EXPECT_EQ(p.secret(), std::string(hex, 32));
}

TEST_F(Projects, DescriptionChangesOnlyWhenSomethingChanges) {
  put("projects", "p:1:" + kSecret + ":\n");
  put("accounts", "");
  auto& env = prepare();
  { project_writer(env, "p").desc(""); }
  // Setting the text that is already there does not mark the list as unsaved.
  EXPECT_TRUE(env.all_saved());
  { project_writer(env, "p").desc("now"); }
  EXPECT_FALSE(env.all_saved());
}

TEST_F(Projects, FailedWriteNamesTheFile) {
  auto& env = prepare();
  // A directory under the name the new list is first written to makes opening it fail.
  std::filesystem::create_directory(dir / "projects@new");
  const std::string why = message_of([&] { env.save_projects_list(); });
  EXPECT_TRUE(why.starts_with("Failed to open file: ./projects (open(): ")) << why;
  // The failed save must not leave a list behind under the final name.
  EXPECT_FALSE(std::filesystem::exists(dir / "projects"));
}

}  // namespace
