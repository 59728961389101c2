// Nodes and the sequential builder.
//
// A static k-d tree is a permutation `vind` of the point indices plus nodes in
// pre-order, low subtree first: the root is node 0, the low child of inner node
// k is k + 1, its high child follows the last node of the low subtree. A leaf
// names the range [left, right) of `vind` (absolute positions in the tree's
// whole `vind`); an inner node names its children and their exact extents
// along `split_dim`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

inline constexpr std::uint32_t LEAF = 0xFFFFFFFFu;

template <Scalar T>
struct Node {
    std::uint32_t left;       // inner: low child; leaf: start of its vind range
    std::uint32_t right;      // inner: high child; leaf: end of its range (exclusive)
    std::uint32_t split_dim;  // LEAF marks a leaf
    T left_hi;                // inner: largest split_dim coordinate of the low subtree; leaf: 0
    T right_lo;               // inner: smallest split_dim coordinate of the high subtree; leaf: 0

    bool is_leaf() const noexcept { return split_dim == LEAF; }
    friend bool operator==(const Node&, const Node&) = default;
};

// Node indices are unsigned 32-bit: a node vector never grows past this.
inline constexpr std::size_t MAX_NODE_COUNT = std::size_t{1} << 32;

[[noreturn]] inline void node_count_failure(std::size_t count) {
    internal_failure("k-d tree node count " + std::to_string(count) +
                     " exceeds the u32 node index range");
}

// 0, 1, ..., n-1. Leaf offsets are u32, so n is at most 4294967295.
inline std::vector<PointIndex> init_vind(std::size_t n) {
    if (n > MAX_POINT_INDEX) {
        internal_failure("init_vind: point count " + std::to_string(n) +
                         " exceeds u32::MAX (leaf offsets are u32)");
    }
    std::vector<PointIndex> vind(n);
    for (std::size_t i = 0; i < n; ++i) vind[i] = static_cast<PointIndex>(i);
    return vind;
}

// Room to reserve for the nodes of a tree over n points: spread-out data gives
// about 2.9 n / leaf_max_size nodes, and a tree without empty leaves at most
// 2n - 1. Reserving spares the copies of a growing vector; pages of the
// reservation that are never written never become resident.
inline std::size_t node_count_hint(std::size_t n, std::size_t leaf_max_size) {
    const std::size_t leaves = n / std::max<std::size_t>(leaf_max_size, 1) + 1;
    return std::min(2 * n, 4 * leaves);
}

// Builds one subtree over a slice of `vind` with explicit stacks (the thread's
// call stack does not grow with the tree's depth). `Slice` is IndexedSlice or
// CarriedSlice (bbox.hpp).
template <Scalar T, class Slice>
struct SubtreeBuilder {
    Slice slice;                        // the points to build over, reordered in place
    std::vector<Node<T>>& nodes;        // appended to
    std::size_t dim;
    std::size_t leaf_max_size;          // at least 1
    std::uint32_t base_offset;          // position of the slice's first entry in the tree's whole vind

    // `box` (dim pairs) is the slice's cell box on entry and its exact box on
    // return. Returns the index of the subtree's root: nodes.size() on entry.
    static std::uint32_t build(SubtreeBuilder& b, std::span<Bounds<T>> box);
};

template <Scalar T, class Slice>
SubtreeBuilder(Slice, std::vector<Node<T>>&, std::size_t, std::size_t, std::uint32_t)
    -> SubtreeBuilder<T, Slice>;

namespace detail {

template <Scalar T>
using BoxVec = std::vector<Bounds<T>>;

template <Scalar T>
struct BuildTask {
    bool merge;
    BoxVec<T> box;           // Build: the cell box
    std::size_t start, end;  // Build: positions in the builder's slice
    std::uint32_t split_dim; // Merge
    std::uint32_t node;      // Merge: the inner node to complete
};

template <Scalar T>
struct BuiltSubtree {
    std::uint32_t node;
    BoxVec<T> box;  // exact box of the subtree's points
};

template <Scalar T>
inline std::uint32_t append_node(std::vector<Node<T>>& nodes, const Node<T>& node) {
    const std::size_t k = nodes.size();
    if (k >= MAX_NODE_COUNT) node_count_failure(k + 1);
    nodes.push_back(node);
    return static_cast<std::uint32_t>(k);
}

// Union of two exact boxes into `into` (the low child's): on ties and NaN the
// low child's value stays.
template <Scalar T>
inline void unite(std::span<Bounds<T>> into, std::span<const Bounds<T>> other, std::size_t dim) {
    check_index(dim - 1, into.size());
    check_index(dim - 1, other.size());
    for (std::size_t e = 0; e < dim; ++e) widen_by(into[e], other[e]);
}

}  // namespace detail

template <Scalar T, class Slice>
std::uint32_t SubtreeBuilder<T, Slice>::build(SubtreeBuilder& b, std::span<Bounds<T>> box) {
    using detail::BoxVec;
    const std::size_t n = b.slice.size();
    if (n == 0) internal_failure("SubtreeBuilder::build called with empty vind");
    const std::size_t dim = b.dim;
    check_index(dim - 1, box.size());

    std::vector<detail::BuildTask<T>> tasks;
    std::vector<detail::BuiltSubtree<T>> results;
    std::vector<BoxVec<T>> spare_boxes;
    tasks.push_back({false, BoxVec<T>(box.begin(), box.begin() + dim), 0, n, 0, 0});

    const std::uint32_t first = static_cast<std::uint32_t>(b.nodes.size());
    while (!tasks.empty()) {
        detail::BuildTask<T> task = std::move(tasks.back());
        tasks.pop_back();
        if (task.merge) {
            if (results.empty()) internal_failure("right result missing");
            detail::BuiltSubtree<T> r = std::move(results.back());
            results.pop_back();
            if (results.empty()) internal_failure("left result missing");
            detail::BuiltSubtree<T>& l = results.back();
            check_index(task.node, b.nodes.size());
            check_index(task.split_dim, l.box.size());
            check_index(task.split_dim, r.box.size());
            Node<T>& node = b.nodes[task.node];
            node.left = l.node;
            node.right = r.node;
            node.left_hi = l.box[task.split_dim].high;
            node.right_lo = r.box[task.split_dim].low;
            detail::unite<T>(l.box, r.box, dim);
            spare_boxes.push_back(std::move(r.box));
            l.node = task.node;
            continue;
        }
        const std::size_t start = task.start;
        const std::size_t end = task.end;
        check_range(start, end, n);
        const Slice part = b.slice.sub(start, end - start);
        if (end - start <= b.leaf_max_size) {
            const std::uint32_t k = detail::append_node(
                b.nodes, Node<T>{b.base_offset + static_cast<std::uint32_t>(start),
                                 b.base_offset + static_cast<std::uint32_t>(end), LEAF, T(0), T(0)});
            bbox_of_slice<T>(part, dim, std::span<Bounds<T>>(task.box));
            results.push_back({k, std::move(task.box)});
            continue;
        }
        const SplitResult<T> split = midpoint_split<T>(part, dim, std::span<const Bounds<T>>(task.box));
        const std::uint32_t k =
            detail::append_node(b.nodes, Node<T>{0, 0, split.split_dim, T(0), T(0)});
        BoxVec<T> low_box;
        if (!spare_boxes.empty()) {
            low_box = std::move(spare_boxes.back());
            spare_boxes.pop_back();
        }
        low_box.assign(task.box.begin(), task.box.end());
        low_box[split.split_dim].high = split.split_value;
        task.box[split.split_dim].low = split.split_value;
        const std::size_t mid = start + split.split_index;
        tasks.push_back({true, {}, 0, 0, split.split_dim, k});
        tasks.push_back({false, std::move(task.box), mid, end, 0, 0});
        tasks.push_back({false, std::move(low_box), start, mid, 0, 0});
    }
    if (results.empty()) internal_failure("build produced no result");
    const detail::BuiltSubtree<T>& root = results.back();
    std::copy(root.box.begin(), root.box.end(), box.begin());
    return first;
}

// The nodes of a sequential build over a whole slice (n >= 1 points); `box`
// (dim pairs) is set to their exact box.
template <Scalar T, class Slice>
std::vector<Node<T>> build_sequential(Slice slice, std::size_t dim, std::size_t leaf_max_size,
                                      std::span<Bounds<T>> box) {
    bbox_of_slice<T>(slice, dim, box);
    std::vector<Node<T>> nodes;
    nodes.reserve(node_count_hint(slice.size(), leaf_max_size));
    SubtreeBuilder<T, Slice> builder{slice, nodes, dim, leaf_max_size, 0};
    SubtreeBuilder<T, Slice>::build(builder, box);
    return nodes;
}

// Whole-tree sequential build over `rows` for the any-dimension kinds.
template <Scalar T>
struct BuiltTree {
    std::vector<PointIndex> vind;
    std::vector<Bounds<T>> root_bbox;
    std::vector<Node<T>> nodes;
    std::size_t point_count;
};

// A tree over no points has empty vind, nodes and root box.
template <Scalar T>
BuiltTree<T> build_tree(std::size_t dim, const OwnedRows<T>& rows, std::size_t leaf_max_size) {
    const std::size_t n = rows.point_count();
    BuiltTree<T> out{{}, {}, {}, 0};
    if (n == 0) return out;
    out.vind = init_vind(n);
    out.root_bbox.assign(dim, Bounds<T>{T(0), T(0)});
    out.nodes = build_sequential<T>(IndexedSlice<T>(rows, out.vind), dim, leaf_max_size,
                                    std::span<Bounds<T>>(out.root_bbox));
    out.point_count = n;
    return out;
}

}  // namespace quarrow
