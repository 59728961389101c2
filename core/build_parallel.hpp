// Parallel builder: the upper levels of a static tree are split on the
// work-stealing pool (oneTBB) by two-way joins; every part it does not split
// further goes to the sequential builder. The result (nodes, vind, box) equals
// the sequential build bit for bit, whatever the thread count.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_invoke.h>

#include "bbox.hpp"
#include "build.hpp"
#include "data_source.hpp"
#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

// A parallel step needs a slice of strictly more points.
inline constexpr std::size_t PARALLEL_MIN_POINTS = 4096;

template <Scalar T>
struct SubtreeResult {
    std::uint32_t root;           // always 0: the subtree's root is its first node
    std::vector<Node<T>> nodes;   // inner nodes index this vector; leaf ranges are absolute
};

// Levels of parallel steps allowed at the root: min(64, 8 + 2*ceil(log2(x)))
// with x = max(floor(n / 4096), 2).
constexpr std::uint64_t root_budget(std::uint64_t n) {
    const std::uint64_t x = std::max<std::uint64_t>(n / PARALLEL_MIN_POINTS, 2);
    const std::uint64_t v = 136 - 2 * static_cast<std::uint64_t>(std::countl_zero(x - 1));
    return std::min<std::uint64_t>(64, v);
}

// Runs `left` on the calling thread and offers `right` to the pool's other
// workers; returns both results in order. Both closures always run to the end;
// a failure of either is rethrown in the joining thread afterwards, the left
// one's when both fail. From a thread that is no pool worker, the join enters
// the process-wide pool and blocks until it is done.
template <class L, class R>
auto two_way_join(L&& left, R&& right) {
    using LR = decltype(left());
    using RR = decltype(right());
    std::optional<LR> lres;
    std::optional<RR> rres;
    std::exception_ptr lerr, rerr;
    oneapi::tbb::parallel_invoke(
        [&] {
            try {
                lres.emplace(left());
            } catch (...) {
                lerr = std::current_exception();
            }
        },
        [&] {
            try {
                rres.emplace(right());
            } catch (...) {
                rerr = std::current_exception();
            }
        });
    if (lerr) std::rethrow_exception(lerr);
    if (rerr) std::rethrow_exception(rerr);
    return std::pair<LR, RR>(std::move(*lres), std::move(*rres));
}

template <Scalar T>
SubtreeResult<T> build_parallel_subtree(const OwnedRows<T>& rows, std::size_t dim,
                                        std::size_t leaf_max_size, std::uint32_t base_offset,
                                        std::span<PointIndex> vind, std::span<Bounds<T>> box,
                                        std::uint64_t budget) {
    const std::size_t len = vind.size();
    if (!(len > leaf_max_size && len > PARALLEL_MIN_POINTS && budget != 0)) {
        SubtreeResult<T> out{0, {}};
        SubtreeBuilder<T> builder{rows, vind, out.nodes, dim, leaf_max_size, base_offset};
        out.root = SubtreeBuilder<T>::build(builder, box);
        return out;
    }
    check_index(dim - 1, box.size());
    const SplitResult<T> split = midpoint_split<T>(rows, dim, vind, box);
    const std::size_t sd = split.split_dim;
    std::vector<Bounds<T>> left_box(box.begin(), box.begin() + dim);
    std::vector<Bounds<T>> right_box(left_box);
    check_index(sd, left_box.size());
    left_box[sd].high = split.split_value;
    right_box[sd].low = split.split_value;
    if (split.split_index > len) internal_failure("mid > len");
    const std::size_t mid = split.split_index;

    auto [lr, rr] = two_way_join(
        [&] {
            return build_parallel_subtree<T>(rows, dim, leaf_max_size, base_offset,
                                             vind.subspan(0, mid), left_box, budget - 1);
        },
        [&] {
            return build_parallel_subtree<T>(rows, dim, leaf_max_size,
                                             base_offset + static_cast<std::uint32_t>(mid),
                                             vind.subspan(mid), right_box, budget - 1);
        });

    const std::size_t l_count = lr.nodes.size();
    const std::size_t r_count = rr.nodes.size();
    const std::size_t total = l_count + r_count + 1;
    if (total > MAX_NODE_COUNT) node_count_failure(total);
    SubtreeResult<T> out{0, {}};
    out.nodes.reserve(total);
    const std::uint32_t l_shift = 1;
    const std::uint32_t r_shift = static_cast<std::uint32_t>(l_count + 1);
    out.nodes.push_back(Node<T>{lr.root + l_shift, rr.root + r_shift, split.split_dim,
                                left_box[sd].high, right_box[sd].low});
    for (const auto& [part, shift] : {std::pair{&lr.nodes, l_shift}, std::pair{&rr.nodes, r_shift}}) {
        for (Node<T> node : *part) {
            if (!node.is_leaf()) {
                node.left += shift;
                node.right += shift;
            }
            out.nodes.push_back(node);
        }
    }
    // The same union the sequential builder closes a node with.
    detail::unite<T>(std::span<Bounds<T>>(left_box), right_box, dim);
    std::copy(left_box.begin(), left_box.end(), box.begin());
    return out;
}

// Root call: builds the whole tree over `vind` (0..n-1 on entry) with root
// box `box` (the exact box of all rows), which is left as the sequential
// build leaves it.
template <Scalar T>
std::vector<Node<T>> build_parallel_root(const OwnedRows<T>& rows, std::size_t dim,
                                         std::size_t leaf_max_size, std::span<PointIndex> vind,
                                         std::span<Bounds<T>> box) {
    return build_parallel_subtree<T>(rows, dim, leaf_max_size, 0, vind, box,
                                     root_budget(vind.size()))
        .nodes;
}

}  // namespace quarrow
