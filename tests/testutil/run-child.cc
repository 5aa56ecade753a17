/*
 * Starts a program with its output sent to files in a temporary directory, polls until it ends or
 * the deadline passes, then reads the files back into the result. Files rather than pipes mean the
 * child cannot block on a full pipe while the parent only polls. Argument and environment arrays
 * are built before the fork, so the child makes only plain system calls before execve.
 */
#include "testutil/run-child.hh"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testutil/temp-dir.hh"

extern char** environ;

namespace tulk_test {
namespace {

// The pointers go into v's own strings, so v must outlive the result and stay unchanged. The
// closing null is what execve needs to find the end.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::vector<std::string> changed_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // A variable to be removed counts as replaced too: its old entry is dropped here and the loop
    // below adds nothing for it.
    for (const auto& [n, v] : changes) replaced = replaced || n == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [n, v] : changes)
    if (v) env.push_back(n + "=" + *v);
  return env;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<EnvChange>& env, std::chrono::seconds timeout) {
  TempDir tmp("tulk-child");
  const std::string out_path = (tmp / "out").string(), err_path = (tmp / "err").string();
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = changed_environment(env);
  std::vector<char*> argv = c_strings(argv_s), envp = c_strings(env_s);

  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }

  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // A child killed here is reaped by this blocking call and reports 128 + 9 = 137.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::string build_dir() {
  if (const char* b = std::getenv("TULK_BUILD_DIR"); b && *b) return b;
  // For example, /x/build/tests/t gives /x/build.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace tulk_test
