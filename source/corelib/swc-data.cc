#include "corelib/swc-data.hh"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "corelib/print.hh"

namespace tulk {

std::pair<const swc_id_index::value_type*, bool> swc_id_index::try_emplace(std::int64_t id, std::size_t pos) {
  if (const value_type* had = find(id)) return {had, false};
  const auto i = static_cast<std::size_t>(id);
  // The array grows only while it stays within a few times the entries.
  const std::size_t room = std::max<std::size_t>(std::size_t{1} << 16, 4 * (_size + 1));
  if (id < 0 || (i >= _dense.size() && i >= room)) {
    ++_size;
    return {&_sparse.try_emplace(id, value_type{id, pos}).first->second, true};
  }
  if (i >= _dense.size()) _dense.resize(std::min(std::max(i + 1, 2 * _dense.size()), room), value_type{0, NONE});
  value_type& e = _dense[i];
  if (e.second != NONE) return {&e, false};
  e = {id, pos};
  ++_size;
  return {&e, true};
}

std::size_t swc_id_index::at(std::int64_t id) const {
  const value_type* e = find(id);
  if (!e) throw std::out_of_range("swc_id_index::at");
  return e->second;
}

void swc_id_index::reserve(std::size_t n) { _dense.reserve(n); }

void swc_id_index::clear() noexcept {
  _dense.clear();
  _sparse.clear();
  _size = 0;
}

namespace {

// Large reads: the files run to gigabytes, the parser is the slow part.
constexpr std::size_t kFileBuffer = 1 << 18;
constexpr std::uintmax_t kTypicalLine = 48;

bool finite(const swc_node& n) {
  return std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z) && std::isfinite(n.radius);
}

// Each record of the reader to on_record, which returns none to go on.
// The reason of an unreadable file, for the user and as a debug line.
swc_load_error unreadable(std::string text, std::string* why) {
  print("swc file ", text);
  if (why) *why = std::move(text);
  return swc_load_error::unreadable;
}

template <class OnRecord>
swc_load_error read_records(std::istream& is, const std::string& path, OnRecord&& on_record, std::string* why) {
  swc_input reader(is);
  while (reader.read()) {
    // The reader takes "nan" and "inf" as strtod does; no length, density
    // or transform means anything for such a node.
    if (reader.kind() == swc_input::tags::node && !finite(reader.node()))
      return unreadable(str_glue(path, ": line ", reader.line_no(), ": node ", reader.id(),
                                 " has a position or radius that is not a finite number")
                            .str(),
                        why);
    if (const swc_load_error e = on_record(reader); e != swc_load_error::none) return e;
  }
  if (reader.at_eof()) return swc_load_error::none;
  return unreadable(str_glue(path, ": ", reader.error().empty() ? std::string("read error") : reader.error()).str(),
                    why);
}

// Opens the file (through gzip for ".gz") and reads its records.
template <class OnRecord>
swc_load_error read_file(const std::string& path, OnRecord&& on_record, std::string* why) {
  const auto buffer = std::make_unique<char[]>(kFileBuffer);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.get(), kFileBuffer);
  errno = 0;
  file.open(path, std::ios::binary);
  if (!file.is_open()) {
    const int e = errno;
    return unreadable(str_glue(path, ": cannot be opened",
                               e ? ": " + std::generic_category().message(e) : std::string()).str(),
                      why);
  }
  if (!has_gz_extension(path)) return read_records(file, path, on_record, why);
  namespace io = boost::iostreams;
  io::filtering_istream in;
  in.push(io::gzip_decompressor(15, 4096));
  in.push(file);
  return read_records(in, path, on_record, why);
}

}  // namespace

std::string swc_unreadable_message(std::string_view headline, const std::string& why) {
  std::string text(headline);
  if (!why.empty()) text.append("\n").append(why);
  return text;
}

bool has_gz_extension(std::string_view path) { return std::filesystem::path(path).extension() == ".gz"; }

std::size_t swc_node_estimate(const std::string& path) {
  if (has_gz_extension(path)) return 0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size / kTypicalLine);
}

swc_load_error load_swc_file(const std::string& path, swc_data& into, std::string* why) {
  // Room for the nodes of a file of typical lines, so that the index is
  // not rebuilt again and again while it grows.
  const std::size_t more = swc_node_estimate(path);
  into.id_index.reserve(into.id_index.size() + more);
  into.nodes.reserve(into.nodes.size() + more);
  return read_file(path, [&](const swc_input& reader) {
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
    return swc_load_error::none;
  }, why);
}

swc_load_error read_swc_file(const std::string& path, const std::function<swc_load_error(const swc_input&)>& on_record,
                             std::string* why) {
  return read_file(path, on_record, why);
}

}  // namespace tulk
