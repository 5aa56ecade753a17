/*
 * Turns the text of a pending list into the cube ids that fit the image; the string overload wraps
 * its text in a stream and goes through the same parser.
 */
#include "convert/pending-list.hh"

#include "corelib/print.hh"

#include <charconv>
#include <sstream>
#include <string>
#include <stdexcept>

namespace tulk::convert {

std::vector<job_id> read_pending(std::istream& body, const cube_grid& grid, std::uint64_t& seq) {
  std::vector<job_id> cubes;
  std::uint64_t last = seq;
  std::string text;
  while (std::getline(body, text)) {
    const std::string_view line = text;
    std::uint64_t number = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
    // The end is tested before *p is read, so a line of digits alone throws too.
    if (ec != std::errc() || p == line.data() + line.size() || *p != ':') throw std::runtime_error("line err2");
    job_id id;
    if (!id.parse(line.substr(p + 1 - line.data()))) continue;
    last = number;
    if (id._type != 1) continue;
    if (!grid.holds(id)) {
      tulk::print("pending: no such cube ", id.format());
      continue;
    }
    cubes.push_back(id);
  }
  if (body.bad() || !body.eof()) throw std::runtime_error("err read line");
  // Assigned only after the whole body was read, so a throw leaves the caller's number as it was.
  seq = last;
  return cubes;
}

std::vector<job_id> read_pending(std::string_view body, const cube_grid& grid, std::uint64_t& seq) {
  std::istringstream in{std::string(body)};
  return read_pending(in, grid, seq);
}

}  // namespace tulk::convert
