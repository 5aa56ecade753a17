/*
 * Runs a helper program as a child process under a chosen environment and checks the key and value
 * lines it prints. A child is needed because locale and environment belong to the whole process.
 * The locale tests expect the user's character type but C number formatting, and the relocation
 * tests expect directory variables to be filled in only when unset and only in a relocated copy.
 * The last test calls nproc directly.
 */
#include "corelib/cli.hh"

#include <gtest/gtest.h>

#include <filesystem>

#include "corelib/dirs.hh"
#include "corelib/helpers/probe.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;

TEST(PrepareCli, UserLocaleButNumbersStayC) {
  // LC_ALL overrides the other locale variables; std::nullopt removes LANG from the child's
  // environment.
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"locale"},
                                      {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto kv = corelib_probe::key_values(r.out);
  // Without the locale the child cannot show the difference, so the test is skipped, not failed.
  if (kv["LC_CTYPE"] != "de_DE.UTF-8") GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  EXPECT_EQ(kv["LC_NUMERIC"], "C");
  // German formatting would print 1,5 here, so the point shows that LC_NUMERIC stayed C.
  EXPECT_EQ(kv["printf"], "1.5");
  EXPECT_EQ(kv["ostream"], "1.5");
  EXPECT_EQ(kv["strtod"], "2.5");
  // The C++ global locale agrees with the C library's.
  EXPECT_NE(kv["std::locale"].find("LC_CTYPE=de_DE.UTF-8;LC_NUMERIC=C;"), std::string::npos) << kv["std::locale"];
  EXPECT_EQ(r.err, "");
}

TEST(PrepareCli, UnknownLocaleIsNoError) {
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"locale"}, {{"LC_ALL", "xx_YY.nowhere"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto kv = corelib_probe::key_values(r.out);
  EXPECT_EQ(kv["LC_NUMERIC"], "C");
  EXPECT_EQ(kv["printf"], "1.5");
}

TEST(FixRelocate, SetsOnlyWhatIsUnsetInARelocatedTree) {
  tulk_test::TempDir tmp;
  // The path is made canonical because the temporary folder may be reached through a symbolic
  // link, and the values are compared as text.
  const std::string xbin = fs::canonical(tmp.path()).string() + "/bin";
  const auto probe = corelib_probe::copy_probe(tmp.path(), "bin");
  // std::nullopt unsets a variable while an empty string sets it to nothing, and the test depends
  // on that difference for LIBINTL_RELOCATE.
  std::vector<tulk_test::EnvChange> env = corelib_probe::with_libs(
      {{"GDK_PIXBUF_MODULE_FILE", std::nullopt}, {"GTK_IM_MODULE_FILE", std::nullopt},
       {"GIO_MODULE_DIR", "/kept"}, {"XDG_DATA_DIRS", std::nullopt}, {"LIBINTL_RELOCATE", ""},
       {"XDG_CONFIG_DIRS", std::nullopt}});
  const auto r = tulk_test::run_child(probe, {"relocate"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& conf = tulk::dirs_PRIV::configured_dirs();
  // Each expected value is the copy's bin folder followed by the way from the configured bindir to
  // the configured directory.
  const auto rel = [&](std::string_view d) { return xbin + tulk::dirs_PRIV::relative_from_bindir(conf.bindir, d); };
  auto kv = corelib_probe::key_values(r.out);
  EXPECT_EQ(kv["GDK_PIXBUF_MODULE_FILE"], rel(conf.libdir) + "/gdk-pixbuf-loaders.cache");
  EXPECT_EQ(kv["GTK_IM_MODULE_FILE"], rel(conf.libdir) + "/gtk-3.0/3.0.0/immodules.cache");
  EXPECT_EQ(kv["GIO_MODULE_DIR"], "/kept");
  EXPECT_EQ(kv["XDG_DATA_DIRS"], rel(conf.datadir));
  EXPECT_EQ(kv["LIBINTL_RELOCATE"], "");  // set, even empty: left alone
  EXPECT_EQ(kv["XDG_CONFIG_DIRS"], rel(conf.sysconfdir));
}

TEST(FixRelocate, DoesNothingOutsideARelocatedTree) {
  // The probe runs from its own place here, not from a copy, so both variables must still be
  // unset.
  const auto r = tulk_test::run_child(corelib_probe::probe_path(), {"relocate"},
                                      {{"XDG_DATA_DIRS", std::nullopt}, {"LIBINTL_RELOCATE", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto kv = corelib_probe::key_values(r.out);
  EXPECT_EQ(kv["XDG_DATA_DIRS"], "<unset>");
  EXPECT_EQ(kv["LIBINTL_RELOCATE"], "<unset>");
}

TEST(Nproc, AtLeastOne) { EXPECT_GE(nproc(), 1); }

}  // namespace
