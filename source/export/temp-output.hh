// An output file built under a temporary name next to its final place and
// moved there, without replacing anything, only once it is complete.
//
//   temp_output t("out.repo");      // creates ".out.repo.XXXXXX" (0640 less the umask)
//   ... write t.path() ...
//   t.place();                      // or the destructor removes it
//
// The temporary's companion files (path + suffix, an LMDB lock file) are
// removed with it, also when Ctrl-C or SIGTERM ends the run. One owner,
// one thread, one at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/remove-on-signal.hh"

namespace tulk::exporter {

class temp_output {
 public:
  // Throws std::runtime_error when the temporary cannot be made.
  explicit temp_output(std::filesystem::path target, std::vector<std::string> companions = {});
  ~temp_output();
  temp_output(const temp_output&) = delete;
  temp_output& operator=(const temp_output&) = delete;

  const std::string& path() const noexcept { return _tmp; }

  // Removes the companions and renames the temporary to the target unless
  // that exists ("`<target>' exists"), then syncs the folder.
  void place();

 private:
  void remove_companions() noexcept;

  remove_on_signal _on_signal;
  std::filesystem::path _target;
  std::vector<std::string> _companions;
  std::string _tmp;
  bool _placed = false;
};

}  // namespace tulk::exporter
