// The proofreader's places in the graph: labels of links, the position of
// a seed or walk node, the node a position stands on, a canvas pick
// snapped to a node, and the centre of a channel's image.
//
// Positions are tulk::fix::Position values (flag 1 for the ones built
// here); places on an edge are interior nodes with fraction 0, edge ends
// are given as vertices.
//
// Threads: the caller holds a read lock of the model the view belongs to.
// Errors: a node the model lists but whose edge or vertex it lacks throws
// std::out_of_range (an inconsistent model).
#pragma once

#include <string>
#include <unordered_set>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"

namespace tulk::proofread {

// "@node", "@node-node2", then "\nerror=<value>" when node carries an
// "error" annotation; "@node2" when node is 0 (the empty link is "@0").
std::string format_link(const link_id& link, const edge_model::view& v);

// Where node n sits: on its edge at its index with the edge's point, or
// as a vertex with the vertex's point; flag 1.
fix::Position node_position(node_id n, const edge_model::view& v);

// A canvas pick as the target: a point on an edge snaps to its nearest
// node (fraction 65 and up rounds up), ends that lie within the end node's
// radius on edges of 7 points or more become the end vertex; a free point
// (no graph position) stays as it is. The result has flag 1.
fix::Position snap_pick(const fix::Position& picked, const edge_model::view& v);

// The world centre of the channel's image, origin + D (size / 2), in
// node_attr fixed point.
node_attr image_center(const cube_info& info);

}  // namespace tulk::proofread
