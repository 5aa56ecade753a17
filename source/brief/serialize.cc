/*
 * Flattens a neuron tree into an array in depth-first order and sums the cable below each entry.
 * Both public functions first index the children with checked_children, and both use inserted for
 * the resampling, so the count agrees with what serialize builds. serialize works in two passes: a
 * stack walk lays out the entries, then a backward sweep fills in the lengths.
 */
#include "brief/serialize.hh"

#include <cmath>
#include <stdexcept>

#include "corelib/swc-data.hh"
#include "corelib/vec3-math.hh"

namespace tulk::brief {
namespace {

// Children of every node in ascending position, as offsets into one array.
struct Children {
  std::vector<std::size_t> begin;  // node k's children: list[begin[k] .. begin[k + 1])
  std::vector<std::size_t> list;

  std::size_t count(std::size_t k) const { return begin[k + 1] - begin[k]; }
};

// A counting sort by parent. With nodes 1, 2, 3 under parents 0, 0, 1, the counts {0, 2, 1, 0, 0}
// add up to the offsets {0, 2, 3, 3, 3}.
Children checked_children(const std::vector<swc_node>& nodes) {
  if (nodes.empty()) throw std::runtime_error("need one neuron per SWC file");
  Children c;
  c.begin.assign(nodes.size() + 1, 0);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const bool root = nodes[k].par_id == par_idx_null;
    if (root != (k == 0)) throw std::runtime_error("need one neuron per SWC file");
    if (!root) ++c.begin[static_cast<std::size_t>(nodes[k].par_id) + 1];
  }
  for (std::size_t k = 1; k <= nodes.size(); ++k) c.begin[k] += c.begin[k - 1];
  c.list.resize(nodes.size() - 1);
  // A separate write cursor for each parent, so that begin keeps the offsets.
  std::vector<std::size_t> fill(c.begin.begin(), c.begin.end() - 1);
  for (std::size_t k = 1; k < nodes.size(); ++k) c.list[fill[static_cast<std::size_t>(nodes[k].par_id)]++] = k;
  return c;
}

// Entries inserted into an edge of length g: m - 1 for m = g / step + 0.5
// rounded to nearest, halves to even.
double inserted(double g, double step) {
  if (!(step < g)) return 0;
  // With step 4, a length of 10 gives m = 3 and two entries; the ties 8 and 12 give m = 2 and m =
  // 4.
  const double m = std::nearbyint(g / step + 0.5);
  return m >= 2 ? m - 1 : 0;
}

std::uint64_t saturating_add(std::uint64_t a, double b) {
  constexpr double kMax = 1.8e19;  // just below UINT64_MAX
  const double sum = static_cast<double>(a) + b;
  // The limit is tested in double first, since converting an out-of-range double to an integer is
  // undefined.
  return sum >= kMax ? UINT64_MAX : a + static_cast<std::uint64_t>(b);
}

}  // namespace

std::uint64_t count_entries(const std::vector<swc_node>& nodes, double step) {
  const Children c = checked_children(nodes);
  std::uint64_t n = nodes.size();
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    // One extra entry for each child's copy of a branch point: a root with two leaves makes 3 + 2
    // = 5 entries.
    if (c.count(k) >= 2) n += c.count(k);
    if (k > 0)
      n = saturating_add(n, inserted(distance(position(nodes[k]), position(nodes[static_cast<std::size_t>(nodes[k].par_id)])), step));
  }
  return n;
}

SerializedNeuron serialize(const std::vector<swc_node>& nodes, double step) {
  const Children c = checked_children(nodes);
  SerializedNeuron out;
  std::vector<SerializedNeuron::Node>& e = out.nodes;
  std::size_t copies = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k)
    if (c.count(k) >= 2) copies += c.count(k);
  e.reserve(nodes.size() + copies + 10);

  std::vector<std::size_t> entry_of(nodes.size());
  std::vector<std::size_t> todo{0};
  while (!todo.empty()) {
    const std::size_t k = todo.back();
    todo.pop_back();
    const vec3<double> pos = position(nodes[k]);
    std::size_t last = SerializedNeuron::kNoParent;
    if (k != 0) {
      const std::size_t pe = entry_of[static_cast<std::size_t>(nodes[k].par_id)];
      // Copied, because the push_back calls below may move the entries; for the same reason
      // parents are kept as indices.
      const vec3<double> from = e[pe].pos;
      last = pe;
      if (e[pe].branch) {
        last = e.size();
        e.push_back({.pos = from, .parent = pe});
        e[pe].children.push_back(last);
      }
      const double m = inserted(distance(from, pos), step) + 1;
      for (double l = 1; l < m; ++l) {
        // Entry l lies l/m of the way from the parent; m = 1 inserts nothing.
        e.push_back({.pos = (l * pos + (m - l) * from) / m, .parent = last});
        last = e.size() - 1;
      }
    }
    entry_of[k] = e.size();
    e.push_back({.pos = pos, .parent = last});
    if (c.count(k) != 1) {
      e.back().branch = true;
      e.back().children.reserve(c.count(k));
    }
    // Pushed in reverse so that the first child is popped first. An only child is popped next,
    // which puts its chain right behind its parent.
    for (std::size_t i = c.begin[k + 1]; i-- > c.begin[k];) todo.push_back(c.list[i]);
  }

  // Backwards, so that the lengths below an entry are ready before it needs them.
  for (std::size_t i = e.size(); i-- > 0;) {
    SerializedNeuron::Node& n = e[i];
    n.seg_len = n.parent == SerializedNeuron::kNoParent ? 0 : distance(n.pos, e[n.parent].pos);
    n.sub_len = 0;
    if (n.branch) {
      for (std::size_t ch : n.children) n.sub_len += e[ch].sub_len + e[ch].seg_len;
    } else {
      // The next entry exists, because the walk ends at a leaf and leaves carry the branch flag.
      n.sub_len = e[i + 1].sub_len + e[i + 1].seg_len;
    }
  }
  return out;
}

}  // namespace tulk::brief
