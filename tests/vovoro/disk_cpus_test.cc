// Finding the processors a disk's completions land on (from a /sys and
// /proc tree built here), moving a thread onto them and back, and the
// commit queue that does so for a lone client.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model-testing.hh"
#include "testutil/future-outcome.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/commit-queue.hh"
#include "vovoro/disk-cpus.hh"

namespace {

namespace fs = std::filesystem;
using tulk::disk_cpus;
using tulk::parse_cpu_list;

// Reads the affinity of the calling thread alone, since pid 0 means the caller, so a test that
// moves a thread has to call this on that thread. The processors come out in ascending order,
// which lets the tests compare lists with a plain ==.
std::vector<unsigned> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<unsigned> out;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Writes each processor singly, never as a range: {0, 1, 2} becomes "0,1,2", and an empty vector
// becomes "".
std::string list_of(const std::vector<unsigned>& cpus) {
  std::string s;
  for (unsigned c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

TEST(DiskCpus, ParsesTheKernelsLists) {
  // Ranges include both ends, and the result is sorted without duplicates: "5,1-2,2" gives 1, 2,
  // 5. One bad piece spoils the whole text, so "1," gives nothing rather than {1}.
  const struct {
    const char* text;
    std::vector<unsigned> cpus;
  } cases[] = {
      {"0", {0}},
      {"14", {14}},
      {"0-3", {0, 1, 2, 3}},
      {"0-2,8,10-11", {0, 1, 2, 8, 10, 11}},
      {"5,1-2,2", {1, 2, 5}},
      // not a list: nothing
      {"", {}},
      {"a", {}},
      {"1-", {}},
      {"3-1", {}},
      {"1,", {}},
      {"1,,2", {}},
      {"1 2", {}},
      {"-1", {}},
      {"99999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_list(c.text), c.cpus) << '"' << c.text << '"';
}

// A /sys and /proc tree as Linux shows a virtio disk: the file's device
// number leads to the disk (or one of its partitions), the disk to its bus
// device and that one's interrupt lines: the configuration line, which
// never fires, and the request line.
struct fake_system {
  // The shapes differ from whole_disk in one point each: where the device link ends, whether the
  // disk has its "device" link, and which affinity file the request line has.
  enum shape { whole_disk, partition, no_bus_device, no_affinity, only_smp_affinity };

  fake_system(shape s, const std::string& request_cpus, const std::string& config_cpus) {
    struct stat st {};
    // The lookup starts from the real device number of the temporary file, so the fake tree has to
    // carry a link under that same number.
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    const fs::path bus = sys / "devices/pci0000:00/0000:00:02.0";
    const fs::path disk = bus / "virtio1/block/vda";
    fs::create_directories(disk / "vda1");
    tulk_test::write_file(disk / "vda1/partition", "1\n");
    // The target is relative to the directory that holds the link: three steps up from
    // virtio1/block/vda is the bus directory, so the link ends at its virtio1. Without it nothing
    // leads from the disk to the interrupt lines.
    if (s != no_bus_device) fs::create_directory_symlink("../../../virtio1", disk / "device");
    fs::create_directories(bus / "virtio1");
    // The file names here are the interrupt numbers: 35 is the configuration line and 36 the
    // request line.
    fs::create_directories(bus / "msi_irqs");
    tulk_test::write_file(bus / "msi_irqs/35", "msix\n");
    tulk_test::write_file(bus / "msi_irqs/36", "msix\n");
    fs::create_directories(sys / "kernel/irq/35");
    fs::create_directories(sys / "kernel/irq/36");
    // Only the zero or nonzero counts matter, to tell the line that fired from the one that did
    // not. The expected processors come from the affinity files, not from the column the count
    // stands in.
    tulk_test::write_file(sys / "kernel/irq/35/per_cpu_count", "0,0,0,0\n");
    tulk_test::write_file(sys / "kernel/irq/36/per_cpu_count", "0,0,0,4566\n");
    fs::create_directories(proc / "irq/35");
    fs::create_directories(proc / "irq/36");
    // Most cases give this line another processor than the request line, so a lookup that took in
    // the unfired line would return one too many.
    tulk_test::write_file(proc / "irq/35/effective_affinity_list", config_cpus + "\n");
    if (s != no_affinity && s != only_smp_affinity)
      tulk_test::write_file(proc / "irq/36/effective_affinity_list", request_cpus + "\n");
    if (s == only_smp_affinity) tulk_test::write_file(proc / "irq/36/smp_affinity_list", request_cpus + "\n");
    fs::create_directories(sys / "dev/block");
    const std::string id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // The link is named major:minor, as in 8:1. For a partition it ends one level deeper, where
    // there is no "device" link, so the lookup must climb to the disk.
    fs::create_directory_symlink(s == partition ? disk / "vda1" : disk, sys / "dev/block" / id);
  }

  std::vector<unsigned> found() const { return disk_cpus(file.string(), sys, proc); }

  // The order of these members matters: file and the two roots are built from dir, and all of them
  // must be ready before the constructor's body runs.
  tulk_test::TempDir dir;
  fs::path file = [this] {
    tulk_test::write_file(dir / "repo", "x");
    return dir / "repo";
  }();
  fs::path sys = dir / "sys", proc = dir / "proc";
};

TEST(DiskCpus, FollowsTheFileToTheDisksFiredInterrupts) {
  const std::vector<unsigned> own = own_cpus();
  if (own.size() < 2) GTEST_SKIP() << "one processor: nowhere to move";
  // The lowest and highest processors this thread may use; they differ because there are at least
  // two.
  const unsigned a = own.front(), b = own.back();
  using f = fake_system;
  // The result holds only processors this thread may use: b together with 1023 gives {b}. If it
  // would cover all of them it is empty, as moving there would change nothing.
  const struct {
    const char* what;
    f::shape shape;
    std::string request, config;
    std::vector<unsigned> found;
  } cases[] = {
      {"a whole disk", f::whole_disk, std::to_string(b), std::to_string(a), {b}},
      {"a partition", f::partition, std::to_string(b), std::to_string(a), {b}},
      {"the line's allowed processors without its effective ones", f::only_smp_affinity, std::to_string(a),
       std::to_string(b), {a}},
      {"processors this process may not use left out", f::whole_disk, std::to_string(b) + ",1023", "0", {b}},
      {"completions on every processor: nothing to move to", f::whole_disk, list_of(own), std::to_string(a), {}},
      {"no bus device (device mapper)", f::no_bus_device, std::to_string(b), std::to_string(a), {}},
      {"a fired line without its affinity", f::no_affinity, std::to_string(b), std::to_string(a), {}},
      {"an affinity that is not a list", f::whole_disk, "b", std::to_string(a), {}},
  };
  // The temporary fake_system lives until the end of the full expression, so its tree is still on
  // disk while found() reads it.
  for (const auto& c : cases) EXPECT_EQ(fake_system(c.shape, c.request, c.config).found(), c.found) << c.what;
}

TEST(DiskCpus, NothingForFilesWithoutADisk) {
  EXPECT_EQ(disk_cpus("/proc/self/status"), std::vector<unsigned>{});
  EXPECT_EQ(disk_cpus("/no/such/file"), std::vector<unsigned>{});
  tulk_test::TempDir d;
  EXPECT_EQ(disk_cpus((d / "repo").string(), d / "sys", d / "proc"), std::vector<unsigned>{});
}

TEST(DiskPlacement, MovesItsThreadOntoTheDiskAndBack) {
  const std::vector<unsigned> own = own_cpus();
  if (own.size() < 2) GTEST_SKIP() << "one processor: nowhere to move";
  // The moves happen on a thread of their own, so the test runner's thread keeps its affinity. The
  // new thread inherits the full set, which is why own is the right value to compare with inside.
  std::thread([&] {
    tulk::disk_placement nowhere({});
    nowhere.to_disk();
    EXPECT_FALSE(nowhere.on_disk());
    EXPECT_EQ(own_cpus(), own);

    // 4095 lies beyond what a cpu_set_t can hold, and the move must still succeed with the
    // processor that remains.
    tulk::disk_placement p({own.back(), 4095});
    p.to_disk();
    EXPECT_TRUE(p.on_disk());
    EXPECT_EQ(own_cpus(), std::vector<unsigned>{own.back()});
    // A second call changes nothing, and the single anywhere() after it must bring back the full
    // set, not the narrowed one.
    p.to_disk();
    EXPECT_EQ(own_cpus(), std::vector<unsigned>{own.back()});
    p.anywhere();
    EXPECT_FALSE(p.on_disk());
    EXPECT_EQ(own_cpus(), own);
  }).join();
  EXPECT_EQ(own_cpus(), own);
}

// How many threads of this process may run on exactly these processors.
std::size_t threads_on(const std::vector<unsigned>& cpus) {
  std::size_t n = 0;
  // Linux keeps one directory per thread here, so the queue's own thread is found without a handle
  // to it.
  for (const fs::directory_entry& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    // The label is 18 characters long, so the search for the list starts right behind it and skips
    // the tab. Only an equal set counts: a thread that may also run elsewhere adds 0.
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0) n += parse_cpu_list(line.substr(line.find_first_not_of(" \t", 18))) == cpus;
  }
  return n;
}

// A lone client's commits one at a time, then many clients' at once, then
// one at a time again: each stored in order; while they come one at a time
// (and only then) the queue's thread runs where the disk's completions land
// (on a machine where they land on some processors only).
TEST(DiskPlacement, CommitQueueMovesForALoneClientOnly) {
  tulk_test::TempDir dir;
  const std::string path = (dir / "brain.repo").string();
  const std::vector<unsigned> near = disk_cpus(path);
  auto model = std::make_shared<vovoro_model>(std::string(path));
  // With no known processors this gives 0, and so do the expectations below; the checks on results
  // and ids still count.
  auto count_on_disk = [&] { return near.empty() ? 0 : threads_on(near); };
  // The id the next commit must get, carried through all three phases.
  std::uint32_t next = 0;
  {
    tulk::commit_queue q(model);
    auto entry = [&](std::uint32_t i) {
      // Each entry gets its own place along the first axis: entry 3 runs from 30 to 31.
      const model_testing::edge d{{}, {}, {model_testing::at(10.0 * i, 1, 1), model_testing::at(10.0 * i + 1, 1, 1)}};
      return vovoro_model::group_entry{tulk::add_edge_::value, model_testing::payload(d), "ann",
                                       model_testing::holding(0), {}};
    };
    // Waits for each outcome before the next submit, so the queue never holds more than one commit
    // of this client. A failed ASSERT leaves only this lambda, not the test.
    auto lone = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const auto r = tulk_test::outcome_of(q.submit(entry(next), {}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r.get().v, model_testing::V::ok);
        EXPECT_EQ(r.get().id, next++);
      }
    };
    // Two commits more than the constant, so the move must have happened by the check that
    // follows.
    lone(tulk::commit_queue::kLoneBeforeDisk + 2);
    EXPECT_EQ(count_on_disk(), near.empty() ? 0u : 1u) << list_of(near);

    std::vector<tulk::future<vovoro_model::commit_result>> many;
    // Nothing is waited for until all 64 are submitted, so that commits pile up as they would from
    // many clients. next stays put meanwhile, as the entries are numbered from it.
    for (int i = 0; i < 64; ++i) many.push_back(q.submit(entry(next + i), {}));
    std::set<std::uint64_t> ids;
    for (auto& f : many) {
      const auto r = tulk_test::outcome_of(std::move(f));
      ASSERT_TRUE(r);
      EXPECT_EQ(r.get().v, model_testing::V::ok);
      ids.insert(r.get().id);
    }
    // Distinct ids starting at next are enough here; which submit got which id is not checked.
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_EQ(*ids.begin(), next);
    next += 64;
    // The burst must have moved the thread back off the disk's processors, and the lone commits
    // after it must earn the move anew.
    EXPECT_EQ(count_on_disk(), 0u);
    lone(tulk::commit_queue::kLoneBeforeDisk + 2);
    EXPECT_EQ(count_on_disk(), near.empty() ? 0u : 1u);
  }
  // The queue is gone by now, and the model must hold exactly the commits counted: both lone runs
  // and the 64.
  EXPECT_EQ(model->num_commits(), next);
}

}  // namespace
