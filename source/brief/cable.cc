#include "brief/cable.hh"

#include <algorithm>
#include <unordered_map>

#include "brief/swc-read.hh"
#include "corelib/swc-data.hh"
#include "corelib/vec3-math.hh"

namespace tulk::brief {
namespace {

// The positions of the nodes read so far, by id: an array while the ids
// stay within a few times their number (files number their nodes 1, 2,
// 3, ...), a hash map for the ids beyond. The reader lets only ids of
// nodes read before be asked for, and each id comes once, so an id is
// either in the map or in the array.
class positions_by_id {
 public:
  explicit positions_by_id(std::size_t expected) { _dense.reserve(expected); }

  void add(std::int64_t id, const vec3<double>& p) {
    const auto i = static_cast<std::size_t>(id);
    const std::size_t room = std::max<std::size_t>(std::size_t{1} << 16, 4 * ++_count);
    if (id < 0 || (i >= _dense.size() && i >= room)) {
      _sparse.emplace(id, p);
      return;
    }
    // Up to the room reserved (for the nodes the file size promises), then
    // as the vector grows.
    if (i >= _dense.size()) _dense.resize(std::min(std::max(i + 1, _dense.capacity()), room));
    _dense[i] = p;
  }

  const vec3<double>& at(std::int64_t id) const {
    if (!_sparse.empty())
      if (const auto it = _sparse.find(id); it != _sparse.end()) return it->second;
    return _dense[static_cast<std::size_t>(id)];
  }

 private:
  std::vector<vec3<double>> _dense;
  std::unordered_map<std::int64_t, vec3<double>> _sparse;
  std::size_t _count = 0;
};

}  // namespace

double cable_length(const std::vector<swc_node>& nodes) {
  double sum = 0;
  for (const swc_node& n : nodes)
    if (n.par_id != par_idx_null) sum += distance(position(n), position(nodes[static_cast<std::size_t>(n.par_id)]));
  return sum;
}

double cable_length_of_file(const std::string& path) {
  positions_by_id positions(swc_node_estimate(path));
  double sum = 0;
  std::string why;
  const swc_load_error e = read_swc_file(
      path,
      [&](const swc_input& in) {
        if (in.kind() != swc_input::tags::node) return swc_load_error::none;
        const swc_node& n = in.node();
        const vec3<double> p = position(n);
        if (n.par_id != par_idx_null) sum += distance(p, positions.at(n.par_id));
        positions.add(n.id, p);
        return swc_load_error::none;
      },
      &why);
  check_swc_load(e, why);
  return sum;
}

}  // namespace tulk::brief
