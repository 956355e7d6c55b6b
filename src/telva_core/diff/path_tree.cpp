/*
 * Stores paths as parent-linked entries whose index is the node, and moves a working path between
 * nodes by climbing to the shared prefix and replaying the rest downwards.
 */
#include "telva_core/diff/path_tree.hpp"

#include <utility>

#include "telva_base/check.hpp"

namespace telva_core::diff {

PathTree::Node PathTree::add(Node parent, path::PathSegment segment) {
  const std::size_t length = parent == kRoot ? 1 : nodes_[parent].length + 1;
  nodes_.push_back(Entry{parent, length, std::move(segment)});
  return nodes_.size() - 1;
}

PathTree::Node PathTree::add_path(const path::Path& path) {
  Node node = kRoot;
  for (const path::PathSegment& segment : path) node = add(node, segment);
  return node;
}

void PathTree::move_to(Node node, path::Path& path, std::vector<Node>& trail) const {
  TELVA_DCHECK(path.size() == trail.size(), "a path moved without the trail of its nodes");
  // Climb until a node that `trail` already holds at its own place: the shared prefix ends there.
  climb_.clear();
  Node at = node;
  while (at != kRoot) {
    const Entry& entry = nodes_[at];
    // The length test keeps the index in range. With trail {0, 1, 2} and node 3 under node 1, node
    // 3 is climbed, node 1 (length 2) matches trail[1], and one segment is replaced.
    if (entry.length <= trail.size() && trail[entry.length - 1] == at) break;
    climb_.push_back(at);
    at = entry.parent;
  }
  const std::size_t shared = at == kRoot ? 0 : nodes_[at].length;
  path.erase(path.begin() + static_cast<std::ptrdiff_t>(shared), path.end());
  trail.resize(shared);
  // Climbing collected the deepest node first, so reverse order appends parents before children.
  for (auto it = climb_.rbegin(); it != climb_.rend(); ++it) {
    path.push_back(nodes_[*it].segment);
    trail.push_back(*it);
  }
}

}  // namespace telva_core::diff
