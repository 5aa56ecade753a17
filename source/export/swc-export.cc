// The single-file SWC writer and the pieces the split writer shares.
#include <ios>
#include <stdexcept>
#include <string>

#include "corelib/print.hh"
#include "export/exporter.hh"
#include "export/swc-file.hh"
#include "export/swc-walk.hh"

namespace tulk::exporter {

output_file_options swc_file_options(bool gzip) {
  // Without gzip the buffer is 1 << 16, that is 65536 bytes.
  return {.gzip = gzip, .gzip_level = 4, .buffer = gzip ? 4096 : 1 << 16};
}

void fill_swc(std::ostream& os, const std::string& comment, const std::function<void(swc_output&)>& body) {
  try {
    swc_output out(os);
    out.header();
    out.comment(comment.c_str());
    body(out);
  } catch (const std::ios_base::failure& e) {
    // Not a failure of the file itself: the line's own text, without the
    // library's ": iostream error".
    const std::string what = e.what();
    // Cuts at the first ": ", so "failed to write node: iostream error" becomes "failed to write
    // node"; without a ": " find gives npos and the whole text stays.
    throw std::runtime_error(what.substr(0, what.find(": ")));
  }
}

void with_swc_errors(const std::function<void()>& write) {
  try {
    // Only output_file_error gets the texts below; the std::runtime_error fill_swc throws for a
    // failing line is not caught here.
    write();
  } catch (const output_file_error& e) {
    print("swc output: ", e.what());
    report(e.where() == output_file_error::stage::open ? "failed to open file" : "failed to close file");
  }
}

std::string Exporter::swc_comment() const {
  return str_glue("# Repo: ", _args.host, ":", _args.port, "/", _args.repo, "\n# Commits: ", _history.body_count(),
                  "\n\n")
      .str();
}

void Exporter::save_swc() {
  const std::string comment = swc_comment();
  with_swc_errors([&] {
    write_output_file(_args.output, swc_file_options(_args.compress), [&](std::ostream& os) {
      fill_swc(os, comment, [&](swc_output& out) {
        // Locked only after the header and comment are written; the view then lives until
        // save_swc_impl returns, as the walk needs the read lock throughout.
        const auto view = _model.lock_read();
        save_swc_impl(out, view);
      });
    });
  });
}

}  // namespace tulk::exporter
