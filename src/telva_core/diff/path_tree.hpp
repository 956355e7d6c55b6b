// The paths of many places in two inputs, each stored once.
//
// A node is one segment below its parent node's path, so places that share a prefix share its
// nodes and a place deep down costs one node, not a copy of its whole path. A walk that keeps
// pairs at every level of a deep input thus holds memory linear in the depth it reached; a path
// is spelled out only while its pair is diffed, and pairs taken in document order move the
// working path from one to the next by the segments they do not share.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "telva_core/path.hpp"

namespace telva_core::diff {

class PathTree {
 public:
  using Node = std::size_t;
  // The empty path, the inputs' roots.
  static constexpr Node kRoot = std::numeric_limits<Node>::max();

  // The node of `parent`'s path followed by `segment`.
  Node add(Node parent, path::PathSegment segment);
  // The node of `path`, one new node per segment.
  Node add_path(const path::Path& path);

  // Makes `path` the path of `node`. `trail` holds the node of each segment of `path` (both come
  // from earlier calls, or are empty): the segments the two paths share stay, the rest are
  // replaced, so moving through nodes in document order costs each segment once.
  void move_to(Node node, path::Path& path, std::vector<Node>& trail) const;

  std::size_t size() const noexcept { return nodes_.size(); }

 private:
  struct Entry {
    Node parent;
    std::size_t length;  // segments of the node's path
    path::PathSegment segment;
  };

  std::vector<Entry> nodes_;
  // The nodes a move climbs through; kept to spare an allocation per move.
  mutable std::vector<Node> climb_;
};

}  // namespace telva_core::diff
