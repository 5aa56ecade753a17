/*
 * Turns terminal echo off and on around a secret and reads that secret byte by byte.
 * try_turnoff_echo() saves the attributes in the object and, for the signal handler, in file-wide
 * globals; the destructor puts both terminal and signal dispositions back. Those globals hold one
 * guarded descriptor at a time.
 */
#include "corelib/ask-secret.hh"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "corelib/print.hh"

namespace tulk {
namespace {

constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs, set before the handlers are installed.
volatile sig_atomic_t g_fd = -1;
termios g_saved{};
std::array<struct sigaction, kSignals.size()> g_old{};

extern "C" void restore_and_die(int sig) {
  if (g_fd >= 0) tcsetattr(g_fd, TCSAFLUSH, &g_saved);
  // The signal is blocked while its handler runs, so the raised one takes its default effect on
  // return and the process still ends by that signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

void guard_signals(int fd, const termios& saved) {
  g_saved = saved;
  g_fd = fd;
  struct sigaction sa{};
  sa.sa_handler = &restore_and_die;
  sigemptyset(&sa.sa_mask);
  // Signals that are ignored or handled already keep their disposition.
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &g_old[i]);
    if (!(g_old[i].sa_flags & SA_SIGINFO) && g_old[i].sa_handler == SIG_DFL) sigaction(kSignals[i], &sa, nullptr);
  }
}

void unguard_signals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &g_old[i], nullptr);
  g_fd = -1;
}

}  // namespace

ask_secret::ask_secret(ask_secret&& o) noexcept
    : _fd(std::exchange(o._fd, -1)), _saved(o._saved), _restore(std::exchange(o._restore, false)) {}

int ask_secret::try_turnoff_echo() noexcept {
  // A repeated call must stop here, or it would save the echo-less attributes as the ones to
  // restore.
  if (_fd < 0 || _restore) return 0;
  if (const int r = tcgetattr(_fd, &_saved); r != 0) return r;
  termios quiet = _saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Installed before echo goes off, so a signal in between cannot leave the terminal silent.
  guard_signals(_fd, _saved);
  if (const int r = tcsetattr(_fd, TCSAFLUSH, &quiet); r != 0) {
    unguard_signals();
    return r;
  }
  _restore = true;
  print("sizeof(termios): ", sizeof(termios));
  return 0;
}

ask_secret::~ask_secret() {
  if (!_restore) return;
  // The handlers stay until the terminal is restored.
  tcsetattr(_fd, TCSAFLUSH, &_saved);
  unguard_signals();
}

namespace {

class input_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "secret input"; }
  std::string message(int) const override { return "end of input"; }
};

const input_category kInput;

}  // namespace

std::error_code secret_end_of_input() noexcept { return {1, kInput}; }

// Success leaves ec untouched, so pass it in cleared. After a read error the partial line is still
// returned.
std::string read_secret_line(int fd, std::error_code& ec) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = std::error_code(errno, std::generic_category());
      return line;
    }
    if (n == 0) {
      if (line.empty()) ec = secret_end_of_input();
      return line;
    }
    if (c == '\n') return line;
    if (c != '\r') line.push_back(c);
  }
}

}  // namespace tulk
