// The text form shared by the accounts and projects files: one record a
// line, "name:number:32 hex digits:text", the text being the rest of the
// line (it may hold colons). Empty lines and lines starting with '#' are
// comment lines, kept verbatim with their line numbers so that a rewrite
// puts them back in place. No shared state; any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/print.hh"
#include "vovoro/env.hh"

namespace tulk::record_file {

// A failure whose message already names its file (an access list read
// while the projects file is).
struct located_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The failure texts of one kind of file.
struct texts {
  const char* open_failed;    // opening for reading
  const char* bad_length;     // third field not 32 characters, + line
  const char* bad_hex;        // third field not hexadecimal, + line
  const char* bad_number;     // second field, + line
  const char* read_failed;    // read error before the end
  const char* create_failed;  // creating the new file
  const char* write_failed;   // writing it
  const char* close_failed;   // closing (flushing) it
};

struct record {
  std::string name;
  uint32_t number = 0;
  vovoro_env::bytes16 bytes{};
  std::string text;
  int32_t position = 0;
};

// Reads every line of in. Records go to on_record in file order (after
// their line is checked, so it may throw to stop the read); comment lines
// are appended to comments. A name seen twice throws "Duplicated name: ".
void read(std::istream& in, const texts& t, std::vector<vovoro_env::Line>& comments,
          const std::function<void(record&&)>& on_record);

// "name:number:hex:text".
std::string format(std::string_view name, uint32_t number, const vovoro_env::bytes16& bytes, std::string_view text);

// One line of the file to write: its text and its place.
struct piece {
  std::string text;
  int32_t position;
};

// Writes the pieces in ascending position, each followed by a line feed,
// to "<path>@new", syncs it and moves it into place, keeping the old file
// under its dated backup name. Throws std::runtime_error with the texts of
// t (followed by the system's reason in parentheses) or of the rename.
void write(const std::string& path, std::vector<piece> pieces, const texts& t);

// Throws std::runtime_error when a field would break the line form: a
// colon in the name, or a line break anywhere.
void check_fields(std::string_view name, std::string_view text);

// Replaces table by the content of the file at path (versions 0 and 0);
// make turns a checked record into the table's value (it may throw).
// Failures name the file: "<path>: <text>".
template <class Rec, class Make>
void load_table(vovoro_env::Table<Rec>& table, const std::string& path, const texts& t, Make make) {
  std::ifstream in(path);
  if (!in) report(path, ": ", t.open_failed, " (", std::strerror(errno), ")");
  vovoro_env::name_map<Rec> records;
  std::vector<vovoro_env::Line> lines;
  try {
    read(in, t, lines, [&](record&& r) {
      Rec value = make(r);
      value.position = r.position;
      records.emplace(std::move(r.name), std::move(value));
    });
  } catch (const located_error&) {
    throw;
  } catch (const std::exception& e) {
    report(path, ": ", e.what());
  }
  std::unique_lock lock(table.lock);
  table.records = std::move(records);
  table.lines = std::move(lines);
  table.saved_version = table.current_version = 0;
}

// Writes the table to path when its saved version is below its current
// one. The text is gathered under the shared lock, written with no lock
// held; the saved version is raised only after the file is in place.
// format(name, value) gives a record's line; what names the file in the
// debug lines.
template <class Rec, class Format>
void save_table(vovoro_env::Table<Rec>& table, const std::string& path, const texts& t, std::string_view what,
                Format format) {
  std::vector<piece> pieces;
  int64_t version;
  {
    std::shared_lock lock(table.lock);
    if (table.saved_version >= table.current_version) return;
    pieces.reserve(table.records.size() + table.lines.size());
    for (const auto& [name, value] : table.records) pieces.push_back({format(name, value), value.position});
    for (const auto& line : table.lines) pieces.push_back({line.text, line.position});
    version = table.current_version;
  }
  print("Update ", what, "...");
  write(path, std::move(pieces), t);
  print("Update ", what, "... DONE");
  std::unique_lock lock(table.lock);
  if (table.saved_version < version) table.saved_version = version;
}

}  // namespace tulk::record_file
