// Parallel builder: the upper levels of a static tree are split on the
// work-stealing pool (oneTBB) by two-way joins; every part it does not split
// further goes to the sequential builder. The result (nodes, vind, box) equals
// the sequential build bit for bit, whatever the thread count.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include "bbox.hpp"
#include "build.hpp"
#include "data_source.hpp"
#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

// A parallel step needs a slice of strictly more points.
inline constexpr std::size_t PARALLEL_MIN_POINTS = 4096;

// What the parallel recursion returns: a subtree of the sequential builder
// (`nodes`, its root first) or a parallel split (`inner` with its two parts).
// The parts are laid out as one pre-order node vector once, at the root, so
// no node is copied more than once whatever the depth of the parallel steps.
template <Scalar T>
struct ParallelPart {
    std::vector<Node<T>> nodes;               // sequential subtree; empty for a split
    Node<T> inner{};                          // split: children filled in by the layout
    std::unique_ptr<ParallelPart> low, high;  // split: the two halves
    std::size_t node_count = 0;               // nodes of the whole part

    bool is_split() const noexcept { return low != nullptr; }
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

// Entries per block of a pooled extent scan.
inline constexpr std::size_t EXTENT_BLOCK = std::size_t{1} << 15;

// Extents of a slice's candidate dimensions, scanned in blocks on the pool
// and combined in block order, so they equal SerialExtents' bit for bit.
// Allocates one set of bounds per block; a slice of fewer than two blocks is
// scanned on the calling thread.
struct PoolExtents {
    template <class Slice, Scalar T>
    void operator()(const Slice& slice, std::span<const std::uint32_t> cand,
                    std::span<Bounds<T>> ext) const {
        const std::size_t n = slice.size();
        const std::size_t blocks = n / EXTENT_BLOCK + (n % EXTENT_BLOCK != 0);
        if (blocks < 2) {
            SerialExtents{}(slice, cand, ext);
            return;
        }
        const std::size_t nc = cand.size();
        std::vector<Bounds<T>> parts(blocks * nc, detail::empty_bounds<T>());
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, blocks, 1),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                      for (std::size_t b = range.begin(); b != range.end(); ++b) {
                                          detail::widen_extents<T>(
                                              slice, b * EXTENT_BLOCK, std::min(n, (b + 1) * EXTENT_BLOCK),
                                              cand, std::span<Bounds<T>>(parts).subspan(b * nc, nc));
                                      }
                                  });
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t j = 0; j < nc; ++j) detail::widen_by(ext[j], parts[b * nc + j]);
        }
    }
};

// Exact box of a whole slice (at least one entry) with `gather`'s scans,
// EXTENT_CHUNK dimensions at a time; equal to bbox_of_slice bit for bit.
template <Scalar T, class Slice, class Gather>
void bbox_of_slice_with(const Slice& slice, std::size_t dim, std::span<Bounds<T>> box, const Gather& gather) {
    detail::check_box_of_slice(slice, dim, box.size());
    std::uint32_t cand[detail::EXTENT_CHUNK];
    for (std::size_t first = 0; first < dim; first += detail::EXTENT_CHUNK) {
        const std::size_t nc = std::min(detail::EXTENT_CHUNK, dim - first);
        for (std::size_t j = 0; j < nc; ++j) {
            cand[j] = static_cast<std::uint32_t>(first + j);
            box[first + j] = detail::empty_bounds<T>();
        }
        gather(slice, std::span<const std::uint32_t>(cand, nc), box.subspan(first, nc));
    }
}

template <Scalar T, class Slice>
ParallelPart<T> build_parallel_subtree(Slice slice, std::size_t dim, std::size_t leaf_max_size,
                                       std::uint32_t base_offset, std::span<Bounds<T>> box,
                                       std::uint64_t budget) {
    const std::size_t len = slice.size();
    if (!(len > leaf_max_size && len > PARALLEL_MIN_POINTS && budget != 0)) {
        ParallelPart<T> out;
        SubtreeBuilder<T, Slice> builder{slice, out.nodes, dim, leaf_max_size, base_offset};
        SubtreeBuilder<T, Slice>::build(builder, box);
        out.node_count = out.nodes.size();
        return out;
    }
    check_index(dim - 1, box.size());
    const SplitResult<T> split =
        midpoint_split<T>(slice, dim, std::span<const Bounds<T>>(box), PoolExtents{});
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
            return build_parallel_subtree<T>(slice.sub(0, mid), dim, leaf_max_size, base_offset,
                                             std::span<Bounds<T>>(left_box), budget - 1);
        },
        [&] {
            return build_parallel_subtree<T>(slice.sub(mid, len - mid), dim, leaf_max_size,
                                             base_offset + static_cast<std::uint32_t>(mid),
                                             std::span<Bounds<T>>(right_box), budget - 1);
        });

    const std::size_t total = lr.node_count + rr.node_count + 1;
    if (total > MAX_NODE_COUNT) node_count_failure(total);
    ParallelPart<T> out;
    out.inner = Node<T>{0, 0, split.split_dim, left_box[sd].high, right_box[sd].low};
    out.low = std::make_unique<ParallelPart<T>>(std::move(lr));
    out.high = std::make_unique<ParallelPart<T>>(std::move(rr));
    out.node_count = total;
    // The same union the sequential builder closes a node with.
    detail::unite<T>(std::span<Bounds<T>>(left_box), right_box, dim);
    std::copy(left_box.begin(), left_box.end(), box.begin());
    return out;
}

namespace detail {

// Appends `part` to `out` in pre-order, shifting the inner nodes' child
// indices by the part's position; each sequential subtree's own vector is
// freed as soon as it has been copied.
template <Scalar T>
void lay_out(ParallelPart<T>& part, std::vector<Node<T>>& out) {
    const auto shift = static_cast<std::uint32_t>(out.size());
    if (!part.is_split()) {
        for (Node<T> node : part.nodes) {
            if (!node.is_leaf()) {
                node.left += shift;
                node.right += shift;
            }
            out.push_back(node);
        }
        std::vector<Node<T>>().swap(part.nodes);
        return;
    }
    Node<T> inner = part.inner;
    inner.left = shift + 1;
    inner.right = static_cast<std::uint32_t>(shift + 1 + part.low->node_count);
    out.push_back(inner);
    lay_out(*part.low, out);
    part.low.reset();
    lay_out(*part.high, out);
    part.high.reset();
}

}  // namespace detail

// Root call: builds the whole tree over a slice of all points (n >= 1) and
// sets `box` (dim pairs) to their exact box, as the sequential build does.
template <Scalar T, class Slice>
std::vector<Node<T>> build_parallel_root(Slice slice, std::size_t dim, std::size_t leaf_max_size,
                                         std::span<Bounds<T>> box) {
    bbox_of_slice_with<T>(slice, dim, box, PoolExtents{});
    ParallelPart<T> root =
        build_parallel_subtree<T>(slice, dim, leaf_max_size, 0, box, root_budget(slice.size()));
    if (!root.is_split()) return std::move(root.nodes);
    std::vector<Node<T>> nodes;
    nodes.reserve(root.node_count);
    detail::lay_out(root, nodes);
    return nodes;
}

}  // namespace quarrow
