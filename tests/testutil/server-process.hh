// A long-running program (a server) as a child process: started with a
// changed environment, its stderr collected in a file, signalled and
// waited for by the test. The child is killed when the object goes, or
// when the test process dies.
// One owner, one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"

namespace tulk_test {

class server_process {
 public:
  server_process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<EnvChange>& env = {});
  ~server_process();
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  // Waits until stderr holds text; false when the program ended or the
  // time passed first.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything written to stderr so far.
  std::string err() const;
  bool running();
  void signal(int sig);
  // The exit status (128 + signal number when killed), or none when it is
  // still running after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir _dir{"tulk-server"};
  std::string _err_path;
  pid_t _pid = -1;
  std::optional<int> _status;
};

}  // namespace tulk_test
