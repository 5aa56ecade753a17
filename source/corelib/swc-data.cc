#include "corelib/swc-data.hh"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>

#include "corelib/print.hh"

namespace tulk {
namespace {

// Large reads: the files run to gigabytes, the parser is the slow part.
constexpr std::size_t kFileBuffer = 1 << 18;
constexpr std::uintmax_t kTypicalLine = 48;

swc_load_error load_records(std::istream& is, const std::string& path, swc_data& into) {
  swc_input reader(is);
  while (reader.read()) {
    switch (reader.kind()) {
      case swc_input::tags::node: {
        swc_node n = reader.node();
        if (!into.id_index.try_emplace(n.id, into.nodes.size()).second) return swc_load_error::dup_node;
        if (n.par_id != par_idx_null) {
          const auto parent = into.id_index.find(n.par_id);
          if (parent == into.id_index.end()) return swc_load_error::invalid_parent;
          n.par_id = static_cast<std::int64_t>(parent->second);
        }
        into.nodes.push_back(n);
        break;
      }
      case swc_input::tags::annot:
        if (reader.annot_key() == "root") into.root_names.try_emplace(reader.id(), reader.annot_value());
        break;
      default:
        break;
    }
  }
  if (reader.at_eof()) return swc_load_error::none;
  print("swc file ", path, ": line ", reader.line_no(), ": ",
        reader.error().empty() ? std::string("read error") : reader.error());
  return swc_load_error::unreadable;
}

}  // namespace

bool has_gz_extension(std::string_view path) { return std::filesystem::path(path).extension() == ".gz"; }

swc_load_error load_swc_file(const std::string& path, swc_data& into) {
  const auto buffer = std::make_unique<char[]>(kFileBuffer);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.get(), kFileBuffer);
  file.open(path, std::ios::binary);
  if (!file.is_open()) {
    print("swc file ", path, ": cannot be opened");
    return swc_load_error::unreadable;
  }
  if (!has_gz_extension(path)) {
    // Room for the nodes of a file of typical lines, so that the index is
    // not rebuilt again and again while it grows.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) into.id_index.reserve(into.id_index.size() + static_cast<std::size_t>(size / kTypicalLine));
    return load_records(file, path, into);
  }

  namespace io = boost::iostreams;
  io::filtering_istream in;
  in.push(io::gzip_decompressor(15, 4096));
  in.push(file);
  return load_records(in, path, into);
}

}  // namespace tulk
