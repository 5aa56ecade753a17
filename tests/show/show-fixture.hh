// A viewer session without a window, for driving its loading steps: the
// SWC texts are written as files of a temporary folder.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "show/context.hh"
#include "show/session.hh"
#include "testutil/temp-dir.hh"

namespace show_test {

using tulk::show::DiffState;
using tulk::show::NodeData;

// gzip bytes of a text.
inline std::string gzip_bytes(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class Loaded {
 public:
  Loaded() : _ctx(std::make_shared<tulk::Context>(nullptr)) {}

  // The path of a new file holding the bytes.
  std::string file(const std::string& name, const std::string& bytes) {
    tulk_test::write_file(_dir / name, bytes);
    return (_dir / name).string();
  }

  // Loads shown and reference texts, each written as its own file.
  std::shared_ptr<tulk::show::Session> load(const std::vector<std::string>& shown,
                                            const std::vector<std::string>& reference = {}) {
    tulk::show::SessionArgs args;
    for (const std::string& text : shown) args.swc_files.push_back(file("s" + std::to_string(++_n) + ".swc", text));
    for (const std::string& text : reference) args.diff_files.push_back(file("r" + std::to_string(++_n) + ".swc", text));
    return load_files(std::move(args));
  }

  std::shared_ptr<tulk::show::Session> load_files(tulk::show::SessionArgs args) {
    auto s = std::make_shared<tulk::show::Session>(*_ctx, std::move(args));
    s->load_data();
    return s;
  }

  const std::filesystem::path& dir() const { return _dir.path(); }

 private:
  std::shared_ptr<tulk::Context> _ctx;
  tulk_test::TempDir _dir{"tulk-show-test"};
  int _n = 0;
};

}  // namespace show_test
