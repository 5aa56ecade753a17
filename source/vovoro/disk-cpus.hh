// Where a disk's writes complete, and a thread that moves there while it
// waits for one sync after another.
//
// A synced write sleeps until the disk's completion interrupt wakes it. On
// a disk with one completion queue (a virtual machine's virtio disk, a
// SATA drive) that interrupt lands on one processor; a thread sleeping on
// another one is woken across processors, and when that processor halted
// meanwhile the wake-up costs as much as a third of the sync again (on a
// virtual machine, twice per LMDB commit: data, then meta page). On the
// interrupt's processor the wake-up is local.
//
//   disk_placement near(disk_cpus(model_path));  // on the committing thread
//   near.to_disk();    // while a lone client commits
//   near.anywhere();   // once commits come in groups again
//
// disk_cpus reads Linux's /sys and /proc (the roots are parameters for the
// tests): the file's block device (its whole disk for a partition), the
// interrupt lines of the device it hangs on that have fired, and their
// effective affinity. It returns nothing when any of that is missing or
// unreadable (no block device: tmpfs, device mapper, a network file
// system) and when the interrupts reach every processor the process may
// use (a multi-queue NVMe drive completes on the submitting processor
// anyway). Nothing here throws.
//
// Threads: disk_cpus from any thread; a disk_placement belongs to the
// thread that made it and moves that thread only.
#pragma once

#include <sched.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tulk {

// A processor list as the kernel writes it ("0-3,8,10-11"); empty when the
// text is not one.
std::vector<unsigned> parse_cpu_list(std::string_view text);

std::vector<unsigned> disk_cpus(const std::string& path, const std::filesystem::path& sys = "/sys",
                                const std::filesystem::path& proc = "/proc");

class disk_placement {
 public:
  // Remembers the calling thread's processors, to go back to them.
  explicit disk_placement(const std::vector<unsigned>& cpus);

  // Onto the disk's processors (those of them the thread may use); nothing
  // when there are none.
  void to_disk();
  // Back onto the processors the thread had.
  void anywhere();
  bool on_disk() const noexcept { return _on_disk; }

 private:
  cpu_set_t _disk;
  cpu_set_t _own;
  bool _usable = false;
  bool _on_disk = false;
};

}  // namespace tulk
