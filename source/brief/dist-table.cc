/*
 * Flattens each input file into a tree, then aligns each unordered pair of trees, a tree with
 * itself included, and writes one tab-separated row per pair. Reading and size checks for all
 * files come before the header row, so a file that throws there leaves out untouched.
 */
#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "brief/align.hh"
#include "brief/dist.hh"
#include "brief/serialize.hh"
#include "brief/swc-read.hh"

namespace tulk::brief {

void dist_impl(const std::vector<std::string>& files, double step, std::ostream& out, std::ostream& err) {
  std::vector<SerializedNeuron> trees;
  trees.reserve(files.size());
  for (const std::string& file : files) {
    SwcData data;
    read_swc(file, data);
    // Every file is compared with itself: its own table is the largest it
    // takes part in.
    const std::uint64_t entries = count_entries(data.nodes, step);
    try {
      check_grid_size(entries, entries);
    } catch (const std::runtime_error& e) {
      // The message of check_grid_size names no file, so the path goes in front.
      throw std::runtime_error(file + ": " + e.what());
    }
    trees.push_back(serialize(data.nodes, step));
  }

  std::vector<std::size_t> order(trees.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return trees[x].nodes.size() > trees[y].nodes.size(); });

  out << "I\tJ\tScore\tMatch\tNoMatch\n";
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (std::size_t p = 0; p < order.size(); ++p) {
    const std::size_t i = order[p];
    err << "i = " << i << ": " << trees[i].nodes.size() << '\n';
    for (std::size_t q = p; q < order.size(); ++q) {
      const std::size_t j = order[q];
      double score = 0, match = 0, nomatch = 0;
      matches.clear();
      calcDist(trees[i], trees[j], matches, score, match, nomatch);
      out << i << '\t' << j << '\t' << score << '\t' << match << '\t' << nomatch << '\n';
    }
  }
}

}  // namespace tulk::brief
