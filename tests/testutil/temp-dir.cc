/*
 * Creates a uniquely named directory and removes it again, and reads and writes whole files, with
 * failures thrown as exceptions except during removal.
 */
#include "testutil/temp-dir.hh"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tulk_test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  _path = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // This form puts file errors in ec instead of throwing from a destructor.
  std::filesystem::remove_all(_path, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings out write errors still hidden in the buffer; a failed open shows here
  // too.
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tulk_test
