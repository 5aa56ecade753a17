// tulk-repo-upgrade DIR DB_FILE: converts a repository of the old layout, a
// folder with one file per commit (DIR/0, DIR/1, ... without gaps), into
// one repository archive: for commit i the entry to_string_lex(i) holds the
// commit header and the delta, decoded and encoded again with the current
// codecs.
//
// The archive is built under a temporary name next to DB_FILE and moved
// into place only when the whole repository converted; a failure leaves
// nothing behind, and an existing DB_FILE is never touched. Every failure
// is one line on stderr ("fatal: ..." for those raised while converting)
// and exit status 255.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corelib/archive.hh"
#include "corelib/cli.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/model-records.hh"
#include "corelib/model.hh"
#include "corelib/print.hh"
#include "corelib/remove-on-signal.hh"
#include "corelib/serializer.hh"

namespace {

// The header of an old commit file: the fields of commit_info, with the
// commit number stored as a 64-bit value.
struct commit0_header {
  std::uint64_t id = 0;
  std::string who;
  std::uint64_t when = 0;
  std::uint32_t nid0 = 0;
  tulk::delta_type type = tulk::delta_type::invalid;
};

}  // namespace

template <>
struct tulk::Serializer_PRIV_v0::record<commit0_header> {
  using type = fields<field<&commit0_header::id>, field<&commit0_header::who>, field<&commit0_header::when>,
                      field<&commit0_header::nid0>, field<&commit0_header::type>>;
};

namespace {

namespace ser = tulk::Serializer_PRIV_v0;

// A record of a commit file must be complete: the decoder stops at the end
// of the file without an error of its own. It refuses bytes no encoder
// writes, and counts beyond the end of the file.
template <class T>
void decode_part(std::streambuf& sb, T& v) {
  switch (ser::decode(sb, v)) {
    case ser::load_result::complete: return;
    case ser::load_result::truncated: tulk::report("commit file truncated");
    case ser::load_result::refused: tulk::report("commit file damaged or truncated");
  }
}

[[noreturn]] void fail_errno(std::string_view what, int err) { tulk::report(what, std::strerror(err)); }

// Reads one old commit file and returns the commit record of the new
// layout: the header (commit number i) followed by the delta.
std::string upgrade_commit0(std::uint32_t i, std::streambuf& sb) {
  commit0_header h;
  decode_part(sb, h);
  if (h.id != i) tulk::report("commit file wrong id");
  if (h.type == tulk::delta_type::invalid) throw std::logic_error("invalid delta type");
  if (h.type < tulk::delta_type::add_edge_ || h.type > tulk::delta_type::reset_proofread_0_)
    throw std::logic_error("invalid delta type2");

  std::stringbuf out;
  if (!tulk::commit_info{i, h.who, h.when, h.nid0, h.type}.save(out)) tulk::report("failed to save info");
  tulk::delta_variant::do_select(h.type, [&](auto kind) {
    using K = decltype(kind);
    tulk::delta<K> d;
    decode_part(sb, d);
    if (!tulk::delta_traits<K>::save(d, out)) tulk::report("failed to save delta");
  });
  return std::move(out).str();
}

// The program's handle of the output archive.
class Archive {
 public:
  explicit Archive(const std::string& path) : _a(std::make_shared<tulk::archive>(path.c_str(), false)) {}

  const tulk::archive& get() const { return *_a; }

  // Stores one commit record; true when its transaction committed.
  bool add(std::uint32_t i, std::string_view record) {
    std::array<char, 32> buf;
    tulk::archive::writer w(*_a, tulk::to_string_lex(buf, i));
    w.write(record);
    return w.flush();
  }

  // Closes the archive.
  void release() { _a.reset(); }

 private:
  std::shared_ptr<tulk::archive> _a;
};

// A fresh, empty file next to `target`, removed (with the archive's lock
// file) when the object goes, unless it was moved into place; Ctrl-C or a
// SIGTERM while it exists removes it as well.
class TempOutput {
 public:
  explicit TempOutput(const std::string& target) : _target(target) {
    const tulk::remove_on_signal::creating creating;
    for (unsigned attempt = 0;; ++attempt) {
      _path = tulk::str_glue(target, ".upgrade-", ::getpid(), "-", attempt).str();
      const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (errno != EEXIST || attempt >= 100) fail_errno(tulk::str_glue("failed to create ", _path, ": ").str(), errno);
    }
    _on_signal.add(_path);
    _on_signal.add(_path + "-lock");
  }
  ~TempOutput() {
    remove_lock();
    if (!_placed) ::unlink(_path.c_str());
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  const std::string& path() const { return _path; }

  // Moves the file to the target name, which must not exist, and makes the
  // move durable.
  void place() {
    remove_lock();
    if (::renameat2(AT_FDCWD, _path.c_str(), AT_FDCWD, _target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) tulk::report("output exists: ", _target);
      fail_errno("rename(): ", errno);
    }
    _placed = true;
    _on_signal.clear();
    const std::string folder = std::filesystem::path(_target).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }

 private:
  void remove_lock() { ::unlink((_path + "-lock").c_str()); }

  tulk::remove_on_signal _on_signal;
  std::string _target;
  std::string _path;
  bool _placed = false;
};

// The decimal number a canonical commit file name stands for (no sign, no
// leading zeros but in "0"); false for any other name.
bool commit_number(const std::string& name, std::uint64_t& n) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return false;
  for (const char c : name)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(name.data(), name.data() + name.size(), n);
  if (r.ec == std::errc::result_out_of_range) n = UINT64_MAX;
  return r.ptr == name.data() + name.size();
}

// The number of commit files, 0 .. count-1. A file beyond the first missing
// number means a lost commit and is refused.
std::uint32_t count_commits(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) fail_errno("stat() err: ", errno);
  if (!S_ISDIR(st.st_mode)) fail_errno("stat() err: ", ENOTDIR);
  std::set<std::uint64_t> numbers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint64_t n = 0;
    if (commit_number(it->path().filename().string(), n)) numbers.insert(n);
  }
  if (ec) tulk::report("failed to read folder ", dir, ": ", ec.message());
  std::uint64_t count = 0;
  for (const std::uint64_t n : numbers) {
    if (n != count) tulk::report("missing commit file ", count, " (the folder holds commit file ", n, ")");
    ++count;
  }
  if (count > UINT32_MAX) tulk::report("too many commit files");
  return static_cast<std::uint32_t>(count);
}

int upgrade_ver0(const std::string& dir, const std::string& db_file) {
  const std::string prefix = dir + "/";
  const std::uint32_t count = count_commits(dir);
  struct stat st;
  if (::lstat(db_file.c_str(), &st) == 0) tulk::report("output exists: ", db_file);

  TempOutput tmp(db_file);
  Archive out(tmp.path());
  out.get().begin_buffered(2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string path = tulk::str_glue(prefix, i).str();
    if (::stat(path.c_str(), &st) != 0) fail_errno("stat() err: ", errno);
    if (!S_ISREG(st.st_mode)) tulk::report("commit file error");
    std::filebuf file;
    if (!file.open(path, std::ios::in | std::ios::binary)) tulk::report("failed to open file");
    const std::string record = upgrade_commit0(i, file);
    if (!out.add(i, record)) {
      std::cerr << "failed to add commit\n";
      return -1;
    }
  }
  if (!out.get().end_buffered()) {
    std::cerr << "failed to flush output\n";
    return -1;
  }
  out.release();
  tmp.place();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  if (argc != 3) {
    std::cerr << (argc > 0 ? argv[0] : "tulk-repo-upgrade") << " DIR DB_FILE\n";
    return 255;
  }
  try {
    return upgrade_ver0(argv[1], argv[2]) == 0 ? 0 : 255;
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "fatal: unknown failure\n";
  }
  return 255;
}
