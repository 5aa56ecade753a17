/*
 * Runs one child process per block and copies its answer into the writer. A second thread feeds
 * the block to the child while the calling thread reads, because pipes hold little: writing
 * everything first could leave both processes blocked on a full pipe. Closing a pipe end is the
 * signal on both sides, so each descriptor has one owner at a time. The child is reaped and the
 * thread joined before the results of either are judged.
 */
#include "convert/cube-filter.hh"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "convert/stop-drop.hh"
#include "corelib/cube.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/spawn.hh"

extern char** environ;

namespace tulk::convert {

std::mutex _fork_mtx;

namespace {

// Owns one descriptor, with -1 for none. It can be moved but not copied, so a descriptor is closed
// once and its number, perhaps reused by then, is not closed again.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) noexcept : _fd(fd) {}
  unique_fd(unique_fd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    reset();
    _fd = std::exchange(o._fd, -1);
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const noexcept { return _fd; }
  int release() noexcept { return std::exchange(_fd, -1); }
  void reset() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd;
};

// Both ends close-on-exec, so no other launch's child inherits them.
std::pair<unique_fd, unique_fd> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("failed to launch");
  return {unique_fd(p[0]), unique_fd(p[1])};
}

// True when the child exited with status 0.
bool wait_ok(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the block as a raw NRRD stream and closes the descriptor. Runs
// on its own thread with SIGPIPE blocked, so a child that stops reading
// gives EPIPE instead of ending the program; the pending signal is taken
// back before the thread ends. False when not everything was written.
template <class T>
bool write_input(unique_fd fd, const T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  bool ok = true;
  try {
    namespace io = boost::iostreams;
    // release() passes ownership to the sink, which closes the descriptor even when a write
    // throws. The child sees that close as the end of its input.
    io::stream<io::file_descriptor_sink> os(io::file_descriptor_sink(fd.release(), io::close_handle));
    os.exceptions(std::ios::badbit | std::ios::failbit);
    nrrd_output nrrd(os, false);
    os << "# convert temp file\n";
    // 64-bit arithmetic is needed for the slice stride: 50000 x 50000 voxels of 16 bits take
    // 5000000000 bytes, more than 32 bits hold.
    const std::uint64_t row = std::uint64_t{w} * sizeof(T);
    nrrd.finish_impl(voxels, sizeof(T) == 1 ? cube_type::u8 : cube_type::u16, {w, h, d}, row, row * h, nullptr,
                     nullptr);
    os.flush();
    os.close();
  } catch (const std::exception&) {
    // The failure is returned as a bool because an exception that left the thread's function would
    // end the program.
    ok = false;
  }
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  return ok;
}

// read() that retries on EINTR.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void write_out(mkv_writer& out, const char* p, std::size_t n) {
  if (n > 0 && out.Write(p, static_cast<std::uint32_t>(n)) != 0) throw std::runtime_error("error write file");
}

// The child's answer: the length line, then the file.
void read_answer(int fd, mkv_writer& out) {
  // The length line may arrive in pieces: "12" and then "345\nabc" give the line "12345" with used
  // = 4, and the three bytes after the newline already belong to the file.
  char buf[4096];
  std::string line;
  std::size_t have = 0, used = 0;
  for (;;) {
    const ssize_t r = read_some(fd, buf, sizeof buf);
    if (r <= 0) throw std::runtime_error("error read chk");
    have = static_cast<std::size_t>(r);
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', have));
    if (nl) {
      line.append(buf, static_cast<std::size_t>(nl - buf));
      used = static_cast<std::size_t>(nl - buf) + 1;
      break;
    }
    line.append(buf, have);
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long expected = std::strtoull(line.c_str(), &end, 10);
  // No digits leave end at the start of the line, and a number too large for the type sets errno;
  // both are refused.
  if (end == line.c_str() || errno != 0) throw std::runtime_error("error parse chk");
  const std::int64_t start = out.Position();
  write_out(out, buf + used, have - used);
  for (;;) {
    const ssize_t r = read_some(fd, buf, sizeof buf);
    if (r < 0) throw std::runtime_error("error read");
    if (r == 0) break;
    write_out(out, buf, static_cast<std::size_t>(r));
  }
  // The length is checked after the bytes were written, so on this error the writer already holds
  // them. Counting from start leaves out what it held before.
  if (static_cast<unsigned long long>(out.Position() - start) != expected)
    throw std::runtime_error("error validate chk");
}

}  // namespace

std::vector<std::string> split_command(const std::string& text) {
  return split_command_words(text, " \t");
}

std::string filter_command(const cube_enc_opts& opts) {
  TULK_INVARIANT(opts.filter);
  std::string cmd = *opts.filter;
  // Only options that are set are appended, so the filter's own defaults apply to the others. The
  // filter "conv -v" with cq_level 20 becomes the words conv, -v and --cq-level=20.
  if (opts.cq_level) cmd += str_glue(" --cq-level=", *opts.cq_level);
  if (opts.cpu_used) cmd += str_glue(" --cpu-used=", *opts.cpu_used);
  if (opts.threads) cmd += str_glue(" --threads=", *opts.threads);
  if (opts.passes) cmd += str_glue(" --passes=", *opts.passes);
  return cmd;
}

template <class T>
void convert_webm_filter(mkv_writer& out, const T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d,
                         const cube_enc_opts& opts) {
  const std::vector<std::string> words = split_command(filter_command(opts));
  unique_fd to_child, from_child;
  pid_t pid = -1;
  {
    // The lock is declared first, so it is released last, after in_read and out_write have closed.
    // The parent must drop these child ends: with out_write open here read_answer would never see
    // end of file, and with in_read open a dead child would not give EPIPE.
    std::lock_guard lock(_fork_mtx);
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    pid = spawn_piped(words, in_read.get(), out_write.get(), {.own_group = true, .close_others = true}, "filter");
    if (pid < 0) throw std::runtime_error("failed to launch");
    to_child = std::move(in_write);
    from_child = std::move(out_read);
  }
  bool input_ok = false;
  std::thread writer([&, fd = std::move(to_child)]() mutable {
    input_ok = write_input(std::move(fd), voxels, w, h, d);
  });
  // Whatever happens, stop reading, reap the child and end the writer.
  struct reaper {
    unique_fd& from_child;
    std::thread& writer;
    pid_t pid;
    bool ok = false;
    ~reaper() { finish(); }
    // The order matters. Closing the read end frees a child blocked on its output, and the child's
    // exit closes its stdin, which frees a blocked writer thread for the join. A second call does
    // nothing, as pid is then -1.
    void finish() {
      if (pid < 0) return;
      from_child.reset();
      ok = wait_ok(std::exchange(pid, -1));
      writer.join();
    }
  } reap{from_child, writer, pid};
  try {
    // A stop ends the filter's whole group at once; the group is gone
    // before the child is reaped, so its number is never reused here.
    std::stop_callback end_at_stop(opts.stop, [pid] { ::kill(-pid, SIGKILL); });
    read_answer(from_child.get(), out);
  } catch (const std::runtime_error&) {
    // A killed filter shows up as a short answer, so a requested stop takes precedence over that
    // read error.
    throw_if_stopped(opts.stop);
    throw;
  }
  reap.finish();
  // The exit status is judged first because a failing child often breaks the input pipe too. A
  // child that exits with 0 but did not take the whole block is still an error.
  if (!reap.ok) throw std::runtime_error("retcode nonzero");
  if (!input_ok) throw std::runtime_error("error write input");
}

template void convert_webm_filter<std::uint8_t>(mkv_writer&, const std::uint8_t*, std::uint32_t, std::uint32_t,
                                                std::uint32_t, const cube_enc_opts&);
template void convert_webm_filter<std::uint16_t>(mkv_writer&, const std::uint16_t*, std::uint32_t, std::uint32_t,
                                                 std::uint32_t, const cube_enc_opts&);

}  // namespace tulk::convert
