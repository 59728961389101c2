// The static tree record, its twelve kinds and their construction.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "build_parallel.hpp"
#include "data_source.hpp"
#include "failure.hpp"
#include "metric.hpp"
#include "scalar.hpp"

namespace quarrow {

namespace detail {
struct NoDim {};
}  // namespace detail

// One static tree. `rows` holds the points in `vind` order: row i is the
// point vind[i], so each leaf's rows are contiguous. The fixed-dimension kinds ("l2" with dim 2 or 3) hold
// their root box as an array of 2 or 3 pairs and no dimension field; the
// others hold a vector of `dim` pairs (empty for a tree of no points).
template <Scalar T, class Metric>
struct KdTree {
    using scalar_type = T;
    using metric_type = Metric;
    static constexpr std::size_t fixed_dim = Metric::fixed_dim;
    using Box = std::conditional_t<fixed_dim != 0, std::array<Bounds<T>, fixed_dim == 0 ? 1 : fixed_dim>,
                                   std::vector<Bounds<T>>>;

    OwnedRows<T> rows;
    std::vector<PointIndex> vind;
    std::vector<Node<T>> nodes;
    Box root_bbox{};
    [[no_unique_address]] std::conditional_t<fixed_dim != 0, detail::NoDim, std::size_t> stored_dim{};
    std::size_t leaf_max_size = 1;
    std::size_t point_count = 0;

    std::size_t dim() const noexcept {
        if constexpr (fixed_dim != 0) {
            return fixed_dim;
        } else {
            return stored_dim;
        }
    }
};

// Tag order: the variant index is the tree kind's tag.
using TreeVariant = std::variant<
    KdTree<float, L2Fixed<2>>, KdTree<float, L2Fixed<3>>,    // 0, 1
    KdTree<double, L2Fixed<2>>, KdTree<double, L2Fixed<3>>,  // 2, 3
    KdTree<float, L2>, KdTree<double, L2>,                   // 4, 5
    KdTree<float, L1>, KdTree<double, L1>,                   // 6, 7
    KdTree<float, L2Simple>, KdTree<double, L2Simple>,       // 8, 9
    KdTree<float, L2Fma>, KdTree<double, L2Fma>>;            // 10, 11

struct BuildMode {
    enum class Kind { Serial, GlobalPool, DedicatedPool };
    Kind kind = Kind::Serial;
    std::uint32_t threads = 0;  // DedicatedPool only

    static BuildMode serial() { return {Kind::Serial, 0}; }
    static BuildMode global_pool() { return {Kind::GlobalPool, 0}; }
    static BuildMode dedicated_pool(std::uint32_t threads) { return {Kind::DedicatedPool, threads}; }
};

// Largest thread count a pool made for one call is asked for.
inline constexpr std::uint32_t MAX_POOL_THREADS = 65535;

// Threads of a pool made for one call: min(requested, 65535), further capped
// at the concurrency the pool library reports for this process (asking it for
// more only makes it warn on standard error).
std::uint32_t dedicated_pool_threads(std::uint64_t requested) noexcept;

// Runs `body` inside a pool of `threads` threads made for this one call and
// released afterwards; a failure of `body` reaches the caller. A pool that
// cannot be made is an internal failure naming the thread pool.
void run_in_dedicated_pool(std::uint32_t threads, void (*body)(void*), void* context);

namespace detail {

// Builds the nodes of a tree over a slice of n >= 1 points and sets `box`
// (dim pairs) to their exact box.
template <Scalar T, class Slice>
std::vector<Node<T>> build_nodes(Slice slice, std::size_t dim, std::size_t leaf_max_size,
                                 std::span<Bounds<T>> box, BuildMode mode) {
    switch (mode.kind) {
        case BuildMode::Kind::Serial:
            return build_sequential<T>(slice, dim, leaf_max_size, box);
        case BuildMode::Kind::GlobalPool:
            return build_parallel_root<T>(slice, dim, leaf_max_size, box);
        case BuildMode::Kind::DedicatedPool: {
            struct Job {
                Slice slice;
                std::size_t dim, leaf_max_size;
                std::span<Bounds<T>> box;
                std::vector<Node<T>> nodes;
            } job{slice, dim, leaf_max_size, box, {}};
            run_in_dedicated_pool(
                dedicated_pool_threads(mode.threads),
                [](void* ctx) {
                    Job& j = *static_cast<Job*>(ctx);
                    j.nodes = build_parallel_root<T>(j.slice, j.dim, j.leaf_max_size, j.box);
                },
                &job);
            return std::move(job.nodes);
        }
    }
    internal_failure("unknown build mode");
}

template <class Tree>
Tree build_kind(std::size_t dim, std::vector<typename Tree::scalar_type>&& values,
                std::size_t leaf_max_size, BuildMode mode) {
    using T = typename Tree::scalar_type;
    Tree tree;
    tree.rows = OwnedRows<T>(std::move(values), dim);
    if (leaf_max_size == 0) internal_failure("leaf_max_size: n must be > 0");
    tree.leaf_max_size = leaf_max_size;
    if constexpr (Tree::fixed_dim == 0) tree.stored_dim = dim;
    const std::size_t n = tree.rows.point_count();
    if (n == 0) return tree;  // no box, no builder, no pool

    tree.vind = init_vind(n);
    typename Tree::Box box{};
    if constexpr (Tree::fixed_dim == 0) box.assign(dim, Bounds<T>{T(0), T(0)});
    // The rows move with their vind entries: they end in leaf order.
    tree.nodes = build_nodes<T>(CarriedSlice<T>(tree.rows, tree.vind), dim, leaf_max_size,
                                std::span<Bounds<T>>(box.data(), box.size()), mode);
    tree.root_bbox = std::move(box);
    tree.point_count = n;
    return tree;
}

template <Scalar T>
constexpr std::size_t tag_offset() {
    return std::is_same_v<T, float> ? 0 : 1;
}

}  // namespace detail

// Tag of the tree kind for a canonical metric name and a dimension; -1 when
// the name is not one of "l2", "l1", "l2_simple", "l2_fma" (byte for byte).
template <Scalar T>
int tree_tag(std::string_view metric, std::size_t dim) noexcept {
    const int s = static_cast<int>(detail::tag_offset<T>());
    if (metric == "l2") {
        if (dim == 2) return 2 * s;
        if (dim == 3) return 2 * s + 1;
        return 4 + s;
    }
    if (metric == "l1") return 6 + s;
    if (metric == "l2_simple") return 8 + s;
    if (metric == "l2_fma") return 10 + s;
    return -1;
}

// Builds a static tree over `values` (row-major, moved in) for the metric
// `metric` in the given build mode. Failures, in order: a metric name that is
// not canonical, dim 0, a length that is not a multiple of dim, leaf_max_size
// 0, more than 4294967295 points, a pool that cannot be made, a builder's own.
template <Scalar T>
TreeVariant build_kdtree(std::string_view metric, std::size_t dim, std::vector<T>&& values,
                         std::size_t leaf_max_size, BuildMode mode) {
    const int tag = tree_tag<T>(metric, dim);
    if (tag < 0) internal_failure("internal error: entered unreachable code: parse_metric validated");
    auto build = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> TreeVariant {
        using Tree = std::variant_alternative_t<I, TreeVariant>;
        if constexpr (std::is_same_v<typename Tree::scalar_type, T>) {
            return TreeVariant(std::in_place_index<I>,
                               detail::build_kind<Tree>(dim, std::move(values), leaf_max_size, mode));
        } else {
            internal_failure("tree kind does not match the scalar type");
        }
    };
    switch (tag) {
        case 0: return build(std::integral_constant<std::size_t, 0>{});
        case 1: return build(std::integral_constant<std::size_t, 1>{});
        case 2: return build(std::integral_constant<std::size_t, 2>{});
        case 3: return build(std::integral_constant<std::size_t, 3>{});
        case 4: return build(std::integral_constant<std::size_t, 4>{});
        case 5: return build(std::integral_constant<std::size_t, 5>{});
        case 6: return build(std::integral_constant<std::size_t, 6>{});
        case 7: return build(std::integral_constant<std::size_t, 7>{});
        case 8: return build(std::integral_constant<std::size_t, 8>{});
        case 9: return build(std::integral_constant<std::size_t, 9>{});
        case 10: return build(std::integral_constant<std::size_t, 10>{});
        default: return build(std::integral_constant<std::size_t, 11>{});
    }
}

// ---- box search ----------------------------------------------------------------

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
        internal_failure("find_within_box: bounds.len() != dim",
                         " (" + std::to_string(bounds.size()) + " bounds for dimension " +
                             std::to_string(dim) + ")");
    }
    std::vector<PointIndex> found;
    const std::vector<Node<T>>& nodes = tree.nodes;
    if (nodes.empty()) return found;

    const std::vector<PointIndex>& vind = tree.vind;
    const std::size_t stride = tree.rows.dim;
    const std::size_t row_count = std::min(tree.rows.point_count(), vind.size());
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
            check_range(node.left, node.right, row_count);
            for (std::size_t i = node.left; i < node.right; ++i) {
                const T* row = tree.rows.values.data() + i * stride;
                bool inside = true;
                for (std::size_t d = 0; d < dim; ++d) {
                    if (bounds[d].low > row[d] || row[d] > bounds[d].high) {
                        inside = false;
                        break;
                    }
                }
                if (inside) found.push_back(vind[i]);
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
