#include "vovoro/disk-cpus.hh"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace tulk {

namespace fs = std::filesystem;

namespace {

// A device's interrupt lines hang on its bus device (PCI), a few levels
// above the disk (virtio: one; SATA behind AHCI: five).
constexpr int kMostLevelsUp = 6;

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(s).str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool read_number(std::string_view& s, unsigned& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

// Whether the line has fired at all: "per_cpu_count" holds one count per
// processor. (A virtio device's configuration line never does.)
bool has_fired(const fs::path& irq_dir) {
  const std::optional<std::string> counts = read_text(irq_dir / "per_cpu_count");
  return counts && counts->find_first_not_of("0,") != std::string::npos;
}

// The directory of the device holding the disk's interrupt lines.
std::optional<fs::path> irq_owner(const fs::path& disk) {
  std::error_code ec;
  fs::path dev = fs::canonical(disk / "device", ec);
  if (ec) return std::nullopt;
  for (int i = 0; i <= kMostLevelsUp && dev.has_relative_path(); ++i, dev = dev.parent_path())
    if (fs::is_directory(dev / "msi_irqs", ec)) return dev;
  return std::nullopt;
}

cpu_set_t own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
  return set;
}

}  // namespace

std::vector<unsigned> parse_cpu_list(std::string_view text) {
  std::vector<unsigned> cpus;
  while (!text.empty()) {
    unsigned first = 0, last = 0;
    if (!read_number(text, first)) return {};
    last = first;
    if (!text.empty() && text.front() == '-') {
      text.remove_prefix(1);
      if (!read_number(text, last) || last < first) return {};
    }
    if (last >= CPU_SETSIZE) return {};
    for (unsigned c = first; c <= last; ++c) cpus.push_back(c);
    if (text.empty()) break;
    if (text.front() != ',' || text.size() == 1) return {};
    text.remove_prefix(1);
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

namespace {

std::vector<unsigned> find_disk_cpus(const std::string& path, const fs::path& sys, const fs::path& proc) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  fs::path disk = fs::canonical(sys / "dev" / "block" / id, ec);
  if (ec) return {};
  if (fs::exists(disk / "partition", ec)) disk = disk.parent_path();
  const std::optional<fs::path> owner = irq_owner(disk);
  if (!owner) return {};

  const cpu_set_t own = own_cpus();
  cpu_set_t found;
  CPU_ZERO(&found);
  for (const fs::directory_entry& e : fs::directory_iterator(*owner / "msi_irqs", ec)) {
    const std::string irq = e.path().filename().string();
    if (!has_fired(sys / "kernel" / "irq" / irq)) continue;
    std::optional<std::string> list = read_text(proc / "irq" / irq / "effective_affinity_list");
    if (!list) list = read_text(proc / "irq" / irq / "smp_affinity_list");
    if (!list) return {};
    const std::vector<unsigned> cpus = parse_cpu_list(*list);
    if (cpus.empty()) return {};
    for (unsigned c : cpus)
      if (CPU_ISSET(c, &own)) CPU_SET(c, &found);
  }
  if (ec) return {};
  // Interrupts that reach every processor leave nothing to move to.
  cpu_set_t rest;
  CPU_XOR(&rest, &own, &found);
  if (CPU_COUNT(&found) == 0 || CPU_COUNT(&rest) == 0) return {};
  std::vector<unsigned> out;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &found)) out.push_back(c);
  return out;
}

}  // namespace

std::vector<unsigned> disk_cpus(const std::string& path, const fs::path& sys, const fs::path& proc) {
  try {
    return find_disk_cpus(path, sys, proc);
  } catch (const std::exception&) {
    return {};  // a directory that went away while it was read
  }
}

disk_placement::disk_placement(const std::vector<unsigned>& cpus) : _own(own_cpus()) {
  CPU_ZERO(&_disk);
  for (unsigned c : cpus)
    if (c < CPU_SETSIZE && CPU_ISSET(c, &_own)) CPU_SET(c, &_disk);
  _usable = CPU_COUNT(&_disk) != 0 && !CPU_EQUAL(&_disk, &_own);
}

void disk_placement::to_disk() {
  if (!_usable || _on_disk) return;
  // A refusal (the processors taken away meanwhile) leaves the thread where
  // it is; it commits as well there, only slower.
  _on_disk = sched_setaffinity(0, sizeof _disk, &_disk) == 0;
}

void disk_placement::anywhere() {
  if (!_on_disk) return;
  sched_setaffinity(0, sizeof _own, &_own);
  _on_disk = false;
}

}  // namespace tulk
