#include "map/xform.hh"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "corelib/print.hh"
#include "corelib/spawn.hh"
#include "corelib/vec3.hh"
#include "map/fd.hh"

extern char** environ;

namespace tulk::map {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// A pipe whose ends are close-on-exec and above the standard descriptors,
// so that placing them as the child's 0 and 1 cannot overwrite each other.
void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(str_glue("pipe(): ", std::strerror(errno)));
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (Fd& e : ends)
    if (e.get() <= 2) {
      const int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) throw std::runtime_error(str_glue("fcntl(): ", std::strerror(errno)));
      e = Fd(moved);
    }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
}

// The exit code, or the number of the signal that ended the process.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error(str_glue("waitpid(): ", std::strerror(errno)));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return 1;
}

// Writes every node position as a line; the errno that stopped it, or 0.
int write_positions(int fd, const std::vector<JobData>& jobs) {
  std::string buf;
  buf.reserve(kChunk + 128);
  const auto flush = [&]() {
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buf.clear();
    return 0;
  };
  char num[64];
  for (const JobData& job : jobs)
    for (const swc_node& n : job.data.nodes) {
      for (double v : {n.x, n.y, n.z}) {
        // The default formatting of a double: six significant digits.
        const auto r = std::to_chars(num, num + sizeof num, v, std::chars_format::general, 6);
        buf.append(num, r.ptr);
        buf += ' ';
      }
      buf.back() = '\n';
      if (buf.size() >= kChunk)
        if (const int err = flush()) return err;
    }
  return flush();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The three numbers at the start of an answer line; "nan" and "inf" are
// no position.
bool parse_answer(std::string_view line, vec3<double>& out) {
  const char* p = line.data();
  const char* const end = p + line.size();
  for (int k = 0; k < 3; ++k) {
    const char* const before = p;
    while (p != end && is_blank(*p)) ++p;
    if (k > 0 && p == before) return false;  // numbers must be separated
    if (p != end && *p == '+') ++p;
    const auto r = std::from_chars(p, end, out[k]);
    if (r.ec != std::errc{} || !std::isfinite(out[k])) return false;
    p = r.ptr;
  }
  return true;
}

bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (!is_blank(c)) return false;
  return true;
}

// What the command answered, read until it closed its output or a fault.
struct Answers {
  std::vector<vec3<double>> positions;
  std::size_t bad_line = 0;  // line number of the first malformed answer
  bool extra = false;        // more lines than nodes
};

Answers read_answers(int fd, std::size_t expected) {
  Answers a;
  a.positions.reserve(expected);
  std::string pending;
  std::size_t line_no = 0;
  const auto take = [&](std::string_view line) {
    ++line_no;
    if (a.positions.size() == expected) {
      a.extra = !is_blank_line(line);
      return !a.extra;
    }
    vec3<double> p;
    if (!parse_answer(line, p)) {
      a.bad_line = line_no;
      return false;
    }
    a.positions.push_back(p);
    return true;
  };
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(str_glue("reading the transform command's output: ", std::strerror(errno)));
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
      if (!take(std::string_view(pending).substr(start, lf - start))) return a;
    pending.erase(0, start);
  }
  if (!pending.empty()) take(pending);  // a last line without a line feed
  return a;
}

}  // namespace

std::vector<std::string> split_command(std::string_view command) {
  return split_command_words(command, " ");
}

int filter_xform(const char* command, std::vector<JobData>& jobs) {
  const std::vector<std::string> words = split_command(command);
  if (words.empty()) throw std::runtime_error("failed to launch");
  std::size_t expected = 0;
  for (const JobData& job : jobs) expected += job.data.nodes.size();

  Fd child_in, to_child, from_child, child_out;
  make_pipe(child_in, to_child);
  make_pipe(from_child, child_out);
  const pid_t pid = spawn_piped(words, child_in.get(), child_out.get(), {}, "xform");
  if (pid < 0) throw std::runtime_error("failed to launch");
  child_in.reset();
  child_out.reset();

  // The writer only reads the jobs; the answers are kept apart and applied
  // after it has finished.
  int write_error = 0;
  std::thread writer([&write_error, &jobs, fd = std::move(to_child)]() mutable {
    write_error = write_positions(fd.get(), jobs);
    fd.reset();  // the command sees the end of its input
  });
  Answers answers;
  try {
    answers = read_answers(from_child.get(), expected);
  } catch (...) {
    from_child.reset();
    writer.join();
    wait_for(pid);
    throw;
  }
  // A command that is still writing gets SIGPIPE or EPIPE from here on.
  from_child.reset();
  writer.join();
  const int status = wait_for(pid);
  if (status != 0) return status;

  if (answers.bad_line != 0)
    throw std::runtime_error(str_glue("the transform command's answer in line ", answers.bad_line,
                                      " does not begin with three numbers"));
  if (answers.extra) throw std::runtime_error(str_glue("the transform command answered more lines than the ", expected, " nodes"));
  if (answers.positions.size() < expected)
    throw std::runtime_error(
        str_glue("the transform command answered only ", answers.positions.size(), " of ", expected, " nodes"));
  if (write_error != 0)
    throw std::runtime_error(str_glue("the transform command stopped reading its input: ", std::strerror(write_error)));

  std::size_t k = 0;
  for (JobData& job : jobs)
    for (swc_node& n : job.data.nodes) {
      n.x = answers.positions[k].x;
      n.y = answers.positions[k].y;
      n.z = answers.positions[k].z;
      ++k;
    }
  return 0;
}

}  // namespace tulk::map
