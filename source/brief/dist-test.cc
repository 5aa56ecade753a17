/*
 * Flattens the built-in trees, aligns them two by two and writes a LaTeX document with one TikZ
 * picture per pair: both trees, the three figures of the alignment and a line for each aligned
 * entry pair. The trees go through the same serialize and calcDist as trees read from files. A
 * listing of each flattened tree goes to stderr, apart from the document. No figure is compared
 * with an expected value here.
 */
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <utility>

#include "brief/align.hh"
#include "brief/dist.hh"
#include "brief/serialize.hh"

namespace tulk::brief {
namespace {

// A node of a built-in test tree; node k has the id k + 1, par -1 is none.
struct SimpleNode {
  double x, y;
  std::int32_t par;
};

// Small two-dimensional trees, compared in pairs (0, 1), (2, 3), ...
const std::vector<std::vector<SimpleNode>> test_neurons = {
    {{0, 0, -1}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {7, 0, 4}},
    {{0, 0, -1}, {3, 0, 1}, {4, 0, 2}, {6, 0, 3}, {7, 0, 4}},
    {{0, 0, -1}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {7, 0, 4}},
    {{0, 1, -1}, {3, 1, 1}, {4, 1, 2}, {6, 1, 3}, {7, 1, 4}},
    {{0, 0, -1}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {7, 0, 4}},
    {{0, 0.5, -1}, {1, 1.5, 1}, {2, 0.5, 2}, {3, 1.5, 3}, {4, 0.5, 4}, {5, 1.5, 5}, {6, 0.5, 6}, {7, 1.5, 7}},
    {{0, 0.5, -1}, {1, 1.5, 1}, {2, 0.5, 2}, {3, 1.5, 3}, {4, 0.5, 4}, {5, 1.5, 5}, {6, 0.5, 6}, {7, 1.5, 7}},
    {{0, 0.5, -1}, {1, -0.5, 1}, {2, 0.5, 2}, {3, -0.5, 3}, {4, 0.5, 4}, {5, -0.5, 5}, {6, 0.5, 6}, {7, -0.5, 7}},
    {{0, -0.5, -1}, {1, 0.5, 1}, {2, -0.5, 2}, {3, 0.5, 3}, {4, -0.5, 4}, {5, 0.5, 5}, {6, -0.5, 6}, {7, 0.5, 7}},
    {{0, 0.5, -1}, {1, 1.5, 1}, {2, 0.5, 2}, {3, 1.5, 3}, {4, 0.5, 4}, {5, 1.5, 5}, {6, 0.5, 6}, {7, 1.5, 7}},
    {{0, 0, -1}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}},
    {{0, 1, -1}, {3, 1, 1}, {4, 1, 2}, {6, 1, 3}, {7, 1, 4}, {8, 1, 5}},
    {{0, 0, -1}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}},
    {{0, 1, -1}, {3, 1, 1}, {4, 1, 2}, {6, 1, 3}, {6, 0, 4}, {7, 0, 5}},
    {{0, 0, -1}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {4, 1, 3}, {6, 3, 5}, {7, -3, 4}, {8, -4, 7}, {7, 0, 4}, {8, 0, 9}, {10, 0, 10}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {4, 0, 3}, {4, -1, 3}, {5, -2, 5}, {7, -4, 6}, {6, 2, 4}, {7, 3, 8}, {7, 0, 4}, {8, 0, 10}, {10, 0, 11}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {4, 1, 3}, {5, 2, 4}, {6, 3, 5}, {5, 0, 3}, {6, 0, 7}, {9, 0, 8}, {10, 0, 9}},
    {{0, 0, -1}, {2, 0, 1}, {4, 0, 2}, {6, 2, 3}, {7, 3, 4}, {7, 0, 3}, {8, 0, 6}, {10, 0, 7}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {4, 1, 3}, {6, 3, 4}, {5, 0, 3}, {6, 0, 6}, {9, 0, 7}, {10, 0, 8}},
    {{0, 0, -1}, {2, 0, 1}, {4, 0, 2}, {7, 0, 3}, {8, 0, 4}, {10, 0, 5}},
    {{-2, -1, -1}, {0, 1, 1}, {2, -1, 2}},
    {{-2, -1.5, -1}, {0, -1, 1}, {2, -1.5, 2}},
    {{0, 0, -1}, {6, 0, 1}},
    {{0, 0.5, -1}, {2, 0.5, 1}, {3, 2, 2}, {4, 0.5, 3}, {6, 0.5, 4}},
    {{0, 0, -1}, {6, 0, 1}},
    {{0, 0.5, -1}, {2, 0.5, 1}, {3, 2, 2}, {6, 2, 3}},
    {{0, 0, -1}, {4, 0, 1}, {6, 4, 2}},
    {{0, 0.5, -1}, {2, 0.5, 1}, {3, 2, 2}, {4.5, 5, 3}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {4, 0, 3}, {6, 0, 4}, {4, 1, 3}, {5, 2, 6}},
    {{0, 0, -1}, {1, 0, 1}, {2, 1, 2}, {3, 2, 3}, {3, 0, 2}, {6, 0, 5}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {4, 0, 3}, {6, 0, 4}, {4, 1, 3}, {5, 2, 6}},
    {{0, 0, -1}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {6, 0, 4}, {3, 1, 3}, {4, 2, 6}},
    {{0, 0, -1}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {6, 0, 4}, {3, 1, 3}, {4, 2, 6}},
    {{0, 0, -1}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {6, 0, 4}, {3, 1, 3}, {4, 2, 6}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {4, 0, 3}, {6, 0, 4}},
    {{0, 0, -1}, {2, 0, 1}, {3, 0, 2}, {3, 1, 3}, {3, 3, 4}},
    {{0, 0, -1}, {1.5, 0.199219, 1}, {2, 0.0976562, 2}, {3.19922, 0.199219, 3}, {4, -0.0976562, 4}, {5, 1, 5}, {6.5, 2.59766, 6}, {8, 4.19922, 7}, {8.59766, 5.19922, 8}, {4.5, 0.0976562, 5}, {6.5, 0.199219, 10}, {7.5, 0, 11}, {8.5, 0.0976562, 12}, {10, 0.0976562, 13}},
    {{0.0976562, -0.0976562, -1}, {0.699219, 0, 1}, {1.69922, 0.199219, 2}, {2, 0.0976562, 3}, {2.89844, 0.199219, 4}, {3.79688, 0.0976562, 5}, {4.89844, 0, 6}, {5.39844, -0.0976562, 7}, {4.5, 0.796875, 6}, {5.5, 1.89844, 9}, {7, 3.39844, 10}, {7.89844, 4.39844, 11}, {8.69922, 5.59766, 12}, {6.19922, -0.796875, 8}, {7.5, -1.89844, 14}, {8.59766, -3.19922, 15}, {6.89844, 0, 8}, {7.89844, -0.199219, 17}, {8.29688, -0.0976562, 18}, {9.59766, 0, 19}},
};

// Builds the node list that serialize takes, in which a parent is given by its position in the
// list and not by its id.
SerializedNeuron flatten(const std::vector<SimpleNode>& tree) {
  std::vector<swc_node> nodes;
  for (std::size_t k = 0; k < tree.size(); ++k) {
    swc_node n;
    n.id = static_cast<std::int64_t>(k) + 1;
    n.x = tree[k].x;
    n.y = tree[k].y;
    n.radius = 1;
    // Ids start at 1 and positions at 0: a node with par 3 gets the parent position 2. The root's
    // -1 must be mapped apart, or it would become -2.
    n.par_id = tree[k].par == -1 ? par_idx_null : tree[k].par - 1;
    nodes.push_back(n);
  }
  return serialize(nodes, std::numeric_limits<double>::infinity());
}

void dump(const SerializedNeuron& t) {
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const SerializedNeuron::Node& n = t.nodes[i];
    // The doubled percent sign prints one, which is TeX's comment sign. The casts are there
    // because %zd takes a signed size.
    std::fprintf(stderr, "%% %zd: %lf,%lf %s %lf %lf %zd [", static_cast<ssize_t>(i), n.pos.x, n.pos.y,
                 n.branch ? "*" : "-", n.seg_len, n.sub_len, static_cast<ssize_t>(n.parent));
    for (std::size_t c : n.children) std::fprintf(stderr, " %zd", static_cast<ssize_t>(c));
    std::fputc('\n', stderr);
  }
  std::fputc('\n', stderr);
}

// How one tree is drawn, so that two trees lying on the same coordinates can still be told apart.
struct Style {
  // Written right after "yshift=-", so a positive value moves the tree down. The unit comes from
  // the start of colour: kStyleB gives [yshift=-0.110000cm,color=red] in the document.
  double shift;
  const char* colour;  // closes the option list
};
constexpr Style kStyleA{0, "cm,color=green]"};
// The same 0.11 stands as a literal in the match lines of picture; change both together, or those
// lines miss the nodes of the second tree.
constexpr Style kStyleB{0.11, "cm,color=red]"};

// Entry 0, the root, gets the larger circle. It is read without a check, so the tree must not be
// empty.
void draw_nodes(std::ostream& out, const SerializedNeuron& t, const Style& s) {
  const auto& n = t.nodes;
  out << "\\draw[yshift=-" << s.shift << s.colour << " (" << n[0].pos.x << "cm," << n[0].pos.y
      << "cm) circle(.15cm);\n";
  for (std::size_t i = 1; i < n.size(); ++i)
    out << "\\draw [yshift=-" << s.shift << s.colour << " (" << n[i].pos.x << "cm," << n[i].pos.y
        << "cm) circle (.1cm);\n";
}

// Draws each entry's edge to its parent. The loop starts at 1 because the root has no parent to
// index with.
void draw_edges(std::ostream& out, const SerializedNeuron& t, const Style& s) {
  const auto& n = t.nodes;
  for (std::size_t i = 1; i < n.size(); ++i) {
    const vec3<double>& p = n[n[i].parent].pos;
    out << "\\draw [yshift=-" << s.shift << s.colour << "(" << p.x << "cm," << p.y << "cm)--"
        << "(" << n[i].pos.x << "cm," << n[i].pos.y << "cm);\n";
  }
}

// Aligns a with b and draws the result. TikZ paints in the order written, so the frame and grid
// lie under the nodes, and the blue match lines come last, on top.
void picture(std::ostream& out, const SerializedNeuron& a, const SerializedNeuron& b) {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  double score = 0, match = 0, nomatch = 0;
  calcDist(a, b, matches, score, match, nomatch);

  // One box around both trees. Starting from the infinities lets the first node set all four
  // bounds.
  double max_x = -std::numeric_limits<double>::infinity(), max_y = max_x;
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  for (const SerializedNeuron* t : {&a, &b})
    for (const SerializedNeuron::Node& n : t->nodes) {
      max_x = std::max(max_x, n.pos.x);
      max_y = std::max(max_y, n.pos.y);
      min_x = std::min(min_x, n.pos.x);
      min_y = std::min(min_y, n.pos.y);
    }
  // Whole-number bounds, to which 0.5 is added when drawing. For the first pair, x from 0 to 7 and
  // y at 0, they are x1 = 7, y1 = 0, x0 = -1, y0 = -1, so the frame runs from -0.5 to 7.5 and from
  // -0.5 to 0.5. The margin is at least 0.2 above and to the right and 0.5 below and to the left,
  // enough for the root circle and the shift of b.
  const double x1 = std::ceil(max_x - 0.3), y1 = std::ceil(max_y - 0.3);
  const double x0 = std::floor(min_x) - 1, y0 = std::floor(min_y) - 1;

  out << "\\begin{tikzpicture}\n";
  out << "\\draw (" << x1 + 0.5 << "cm," << y1 + 0.5 << "cm) rectangle (" << x0 + 0.5 << "cm," << y0 + 0.5
      << "cm);\n";
  // Score, match and nomatch from top to bottom, at fixed places whatever the size of the trees.
  out << "\\node at (0, 1cm) {" << score << "};\n";
  out << "\\node at (0, .5cm) {" << match << "};\n";
  out << "\\node at (0, 0cm) {" << nomatch << "};\n";
  out << "\\begin{scope}[line width=.4pt,dashed,color=black!20]\n";
  // Only the lines inside the frame: with x0 = -1 and x1 = 7 they stand at 0.5 to 6.5, halfway
  // between whole coordinates. A frame one unit high gets no horizontal line.
  for (double x = x0 + 1; x <= x1 - 1; ++x)
    out << "\\draw (" << x + 0.5 << "cm," << y1 + 0.5 << "cm)--"
        << "(" << x + 0.5 << "cm," << y0 + 0.5 << "cm);\n";
  for (double y = y0 + 1; y <= y1 - 1; ++y)
    out << "\\draw (" << x0 + 0.5 << "cm," << y + 0.5 << "cm)--"
        << "(" << x1 + 0.5 << "cm," << y + 0.5 << "cm);\n";
  out << "\\end{scope}\n";
  draw_nodes(out, a, kStyleA);
  draw_nodes(out, b, kStyleB);
  out << "\\begin{scope}[line width=.02cm]\n";
  draw_edges(out, a, kStyleA);
  draw_edges(out, b, kStyleB);
  out << "\\end{scope}\n";
  out << "\\begin{scope}[line width=.01cm,color=blue]\n";
  // The second end is lowered by the shift of b. The sum inside the dollar signs needs TikZ's calc
  // library, which the preamble in dist_impl_test loads.
  for (const auto& [i, j] : matches)
    out << "\\draw (" << a.nodes[i].pos.x << "cm," << a.nodes[i].pos.y << "cm)--"
        << "($(" << b.nodes[j].pos.x << "cm," << b.nodes[j].pos.y << "cm)+(0, -.11cm)$);\n";
  out << "\\end{scope}\n";
  out << "\\end{tikzpicture}\n";
}

}  // namespace

// Flattens and lists all trees before the document begins.
void dist_impl_test(std::ostream& out) {
  std::vector<SerializedNeuron> trees;
  for (const auto& t : test_neurons) {
    trees.push_back(flatten(t));
    dump(trees.back());
  }
  out << "\\documentclass{article}\n\\usepackage{tikz}\n\\usetikzlibrary{calc}\n\\begin{document}\n";
  // Kept so that the caller's number format can be put back after the last picture.
  const auto flags = out.flags();
  const auto precision = out.precision();
  out << std::fixed << std::setprecision(6);
  // Trees 0 and 1 make the first picture, 2 and 3 the next. The bound k + 1 leaves out a last tree
  // without a partner, and holds for an empty list too.
  for (std::size_t k = 0; k + 1 < trees.size(); k += 2) picture(out, trees[k], trees[k + 1]);
  out << "\\end{document}\n";
  out.flags(flags);
  out.precision(precision);
}

}  // namespace tulk::brief
