// The sample and parameter files' output: a regular file appears whole or
// not at all; a device or pipe is written in place and stays what it is; a
// folder is refused before anything is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <system_error>

#include "testutil/temp-dir.hh"
#include "vivev/temp-output.hh"

namespace {

namespace fs = std::filesystem;
using tulk::vivev::TempOutput;

std::string entries(const fs::path& dir) {
  std::string s;
  for (const auto& e : fs::directory_iterator(dir)) s += e.path().filename().string() + " ";
  return s;
}

TEST(TempOutput, RegularFileAppearsOnlyWhenCommitted) {
  tulk_test::TempDir tmp;
  const fs::path target = tmp / "out.samp";
  tulk_test::write_file(target, "old");
  {
    TempOutput out(target.string());
    out.stream() << "abandoned";
  }
  EXPECT_EQ(tulk_test::read_file(target), "old");
  EXPECT_EQ(entries(tmp.path()), "out.samp ");
  TempOutput out(target.string());
  out.stream() << "new";
  out.commit();
  EXPECT_EQ(tulk_test::read_file(target), "new");
  EXPECT_EQ(entries(tmp.path()), "out.samp ");
}

TEST(TempOutput, PipeIsWrittenInPlace) {
  tulk_test::TempDir tmp;
  const fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] {
    std::ifstream in(fifo, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  });
  {
    TempOutput out(fifo.string());
    out.stream() << "through the pipe";
    out.commit();
  }
  EXPECT_EQ(read.get(), "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_EQ(entries(tmp.path()), "pipe ");
}

TEST(TempOutput, FolderIsRefusedAtOnce) {
  tulk_test::TempDir tmp;
  fs::create_directory(tmp / "dir");
  try {
    TempOutput out((tmp / "dir").string());
    FAIL() << "a folder was taken";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_EQ(entries(tmp.path()), "dir ");
}

TEST(TempOutput, FullDeviceFailsAndStaysADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  tulk_test::TempDir tmp;
  // A device of our own in the place of /dev/full, which a rename would
  // replace for the whole machine.
  const fs::path full = tmp / "full";
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0);
  {
    TempOutput out(full.string());
    out.stream() << std::string(1 << 16, 'x');
    EXPECT_THROW(out.commit(), std::system_error);
  }
  struct stat st;
  ASSERT_EQ(::lstat(full.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(entries(tmp.path()), "full ");
}

}  // namespace
