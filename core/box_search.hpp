// The inclusive box search over one static tree: every point p with
// lo_d <= p_d <= hi_d in each dimension d. No distances: the metric plays no
// part, only the scalar type and the dimension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "failure.hpp"
#include "scalar.hpp"
#include "tree.hpp"

namespace quarrow {

// Indices of the points inside the closed box `bounds` (one (low, high) pair
// per dimension, exactly tree.dim() of them), in depth-first order with the
// high child listed before the low one and `vind` order inside a leaf. Each
// point is listed at most once. All comparisons are ordered: a NaN bound or
// coordinate never excludes a point in a leaf, and a NaN bound never lets the
// search enter a child.
//
// Reads the tree only; safe to run on many threads over one tree. Allocates
// only its node stack and the result.
template <Scalar T, class Metric>
std::vector<PointIndex> find_within_box(const KdTree<T, Metric>& tree,
                                        std::span<const Bounds<T>> bounds) {
    const std::size_t dim = tree.dim();
    if (bounds.size() != dim) {
        std::fprintf(stderr, "quarrow: find_within_box: %zu bounds for dimension %zu\n",
                     bounds.size(), dim);
        internal_failure("find_within_box: bounds.len() != dim");
    }
    std::vector<PointIndex> found;
    const std::vector<Node<T>>& nodes = tree.nodes;
    if (nodes.empty()) return found;

    const std::vector<PointIndex>& vind = tree.vind;
    const std::size_t stride = tree.rows.dim;
    const std::size_t point_count = tree.rows.point_count();
    if (stride < dim) index_failure(dim - 1, stride);

    // Holds at most one waiting low child per level plus the node in hand.
    std::vector<std::uint32_t> stack;
    stack.reserve(64);
    stack.push_back(0);
    while (!stack.empty()) {
        const std::uint32_t at = stack.back();
        stack.pop_back();
        check_index(at, nodes.size());
        const Node<T>& node = nodes[at];
        if (node.split_dim == LEAF) {
            check_range(node.left, node.right, vind.size());
            for (std::size_t i = node.left; i < node.right; ++i) {
                const PointIndex p = vind[i];
                check_index(p, point_count);
                const T* row = tree.rows.values.data() + static_cast<std::size_t>(p) * stride;
                bool inside = true;
                for (std::size_t d = 0; d < dim; ++d) {
                    if (bounds[d].low > row[d] || row[d] > bounds[d].high) {
                        inside = false;
                        break;
                    }
                }
                if (inside) found.push_back(p);
            }
            continue;
        }
        const std::uint32_t s = node.split_dim;
        check_index(s, dim);
        if (node.left_hi >= bounds[s].low) stack.push_back(node.left);
        if (bounds[s].high >= node.right_lo) stack.push_back(node.right);
    }
    return found;
}

}  // namespace quarrow
