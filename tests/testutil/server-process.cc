/*
 * Forks the program with its stderr appended to a file and its stdin and stdout on /dev/null, then
 * follows it by polling. running() is the one place that collects the exit status; signal, wait,
 * wait_for and the destructor go through it, so a finished child is reaped once and its status
 * remembered.
 */
#include "testutil/server-process.hh"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tulk_test {

server_process::server_process(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<EnvChange>& env)
    : _err_path((_dir / "stderr").string()) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = changed_environment(env);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  write_file(_err_path, "");  // there before the child writes to it
  _pid = fork();
  if (_pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (_pid == 0) {
    // A test that crashes leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int err = ::open(_err_path.c_str(), O_WRONLY | O_APPEND);
    const int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

server_process::~server_process() {
  if (running()) {
    ::kill(_pid, SIGKILL);
    // Reaps the killed child before _dir is destroyed and takes the stderr file with it.
    wait(std::chrono::seconds(10));
  }
}

std::string server_process::err() const { return read_file(_err_path); }

bool server_process::running() {
  // Once the child has been reaped its pid may belong to another process, so waitpid is not called
  // again.
  if (_status) return false;
  int wstatus = 0;
  const pid_t done = waitpid(_pid, &wstatus, WNOHANG);
  if (done != _pid) return true;
  _status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return false;
}

bool server_process::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (err().find(text) != std::string::npos) return true;
    // Read once more, because the program may have written the text between the first read and its
    // end.
    if (!running() || std::chrono::steady_clock::now() > deadline) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void server_process::signal(int sig) {
  // running() comes first so that a pid already reaped is not signalled.
  if (running()) ::kill(_pid, sig);
}

std::optional<int> server_process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the deadline, so even a zero timeout reports a child that has
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return _status;
}

}  // namespace tulk_test
