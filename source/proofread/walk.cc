/*
 * Turns links, nodes and canvas picks into label text or into positions paired with a world point,
 * changing neither the view nor the model behind it. The position functions share one form: an
 * interior node is given by edge and index, an edge end by its vertex. An id of 0 means none for
 * nodes and edges alike.
 */
#include "proofread/walk.hh"

#include <sstream>

namespace tulk::proofread {

std::string format_link(const link_id& link, const edge_model::view& v) {
  std::ostringstream os;
  if (link.node == 0) {
    os << '@' << std::uint32_t{link.node2};
    return os.str();
  }
  os << '@' << std::uint32_t{link.node};
  if (link.node2 != 0) os << '-' << std::uint32_t{link.node2};
  // Only the first node's annotation: the second is labelled on its own.
  if (const auto it = v._props.find(prop_id{link.node, "error"}); it != v._props.end()) os << "\nerror=" << it->second;
  return os.str();
}

// An entry whose edge is 0 is treated like a missing one: the node is then looked up as a vertex.
fix::Position node_position(node_id n, const edge_model::view& v) {
  const auto it = v._nodes.find(n);
  if (it != v._nodes.end() && it->second.edge != 0) {
    const edge_model::edge& e = v._edges.at(it->second.edge);
    return fix::Position::at(it->second, e.points.at(it->second.index()));
  }
  return fix::Position::at(edge_model::position::of_vertex(n), v._vertices.at(n).attr);
}

fix::Position snap_pick(const fix::Position& picked, const edge_model::view& v) {
  const auto gp = picked.graph_pos();
  fix::Position r;
  if (gp.edge != 0) {
    const edge_model::edge& e = v._edges.at(gp.edge);
    const auto last = static_cast<std::uint32_t>(e.points.size() - 1);
    // Index 3 with fraction 64 stays 3, with 65 it becomes 4; the clamp below stops rounding past
    // the last point.
    std::uint32_t index = gp.index() + (gp.fraction() >= 65 ? 1 : 0);
    if (index > last) index = last;
    // The front end is tested first, so it wins where both balls hold the node.
    if (index != 0 && index != last && e.points.size() >= 7) {
      // A pick inside an end node's ball is meant for the end.
      const node_attr& c = e.points[index];
      if (c.dist_to(e.points.front()) < e.points.front().radius())
        index = 0;
      else if (c.dist_to(e.points.back()) < e.points.back().radius())
        index = last;
    }
    if (index == 0)
      r = fix::Position::at(edge_model::position::of_vertex(e.left), e.points.front());
    else if (index == last)
      r = fix::Position::at(edge_model::position::of_vertex(e.right), e.points.back());
    else
      r = fix::Position::at(edge_model::position::on_edge(gp.edge, index), e.points[index]);
  } else if (gp.vertex == 0) {
    // Flag 1 is still set on this copy below.
    r = picked;  // a free point: the target without a graph anchor
  } else if (const auto vx = v._vertices.find(gp.vertex); vx != v._vertices.end()) {
    r = fix::Position::at(gp, vx->second.attr);
  } else {
    // Not a vertex, so the id has to be an interior node.
    const edge_model::position np = v._nodes.at(gp.vertex);
    r = fix::Position::at(np, v._edges.at(np.edge).points.at(np.index()));
  }
  r.flags = 1;
  return r;
}

// A size of 512 gives voxel coordinate 256 before the transform.
node_attr image_center(const cube_info& info) {
  const auto w = info.xform.to_world({info.sizes[0] * 0.5, info.sizes[1] * 0.5, info.sizes[2] * 0.5});
  return node_attr(w[0], w[1], w[2]);
}

}  // namespace tulk::proofread
