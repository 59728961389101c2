// Search of one tree for one query row: the recursive traversal, its
// explicit-stack twin for deep subtrees, and the per-row entry points.
//
// Order of discovery (what ties and unsorted radius results depend on): the
// near child first (a query exactly halfway between the children's extents
// goes right), leaf points in `vind` order, whichever layout the rows have.
// A far child is entered only while
// PruneMargin::far_bound(bound) >= eps_factor * (its lower distance bound),
// the bound read after the near child. While the set is unbounded (see
// result_set.hpp) and eps_factor is not NaN, a far child is entered whenever
// its lower bound is not NaN: no eps, however large, and no overflow of
// eps_factor * (lower bound) prunes against a sentinel or an infinite bound.
//
// Pruning is safe against rounding: `min_dist` never exceeds the exact sum of
// `dists`, and the far bound covers how far any kernel's sum may fall below
// that exact sum. With eps = 0 a search therefore finds exactly what a scan of
// every point in discovery order finds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "data_source.hpp"
#include "failure.hpp"
#include "metric.hpp"
#include "result_set.hpp"
#include "scalar.hpp"
#include "tree.hpp"

namespace quarrow {

// `traverse` handles inner nodes itself down to this depth (root: 0); deeper
// inner nodes continue in `traverse_stack`, so native recursion stays bounded.
inline constexpr std::uint32_t MAX_RECURSION_DEPTH = 95;
// Frames `traverse_stack` keeps without allocating.
inline constexpr std::size_t INLINE_FRAMES = 128;
// A removed point's `tree_index` entry in the dynamic forest.
inline constexpr std::uint32_t TOMBSTONE = 0xFFFFFFFFu;

// Read-only view of one tree: a whole static tree (rows in leaf order), or one
// sub-tree of a forest over the forest's rows (RowsByPointIndex).
template <Scalar T, class Layout>
struct TreeView {
    const OwnedRows<T>& rows;
    std::span<const Node<T>> nodes;
    std::span<const PointIndex> vind;
    std::span<const Bounds<T>> root_bbox;
    std::size_t dim;
};

// Point filters: static trees scan every point; the forest's sub-trees skip
// points whose `tree_index` entry is the tombstone, before any distance.
struct AllPoints {
    bool skip(PointIndex) const noexcept { return false; }
};

struct LivePoints {
    std::span<const std::uint32_t> tree_index;
    bool skip(PointIndex p) const {
        check_index(p, tree_index.size());
        return tree_index[p] == TOMBSTONE;
    }
};

// A value not above the exact result that `r` approximates, where r is the
// rounded sum of m >= 0 and d >= 0 and d may itself be a rounded difference
// (d <= r): each rounding is within half an ulp of r, so the exact value is at
// least one ulp below r, and r * (1 - epsilon) is at least one ulp below a
// normal r. Subnormal sums and differences are exact. An overflow to +inf
// stands for an exact value past the largest finite one, which is returned.
template <Scalar T>
inline T round_down_bound(T r) noexcept {
    return std::min(r * (T(1) - std::numeric_limits<T>::epsilon()), largest_finite<T>());
}

// The far test compares far_bound(b), for the set's bound b, with m, a lower
// bound on the exact sum C of a cell's per-dimension terms. A kernel's distance
// S to a point of the cell is at least C (1 - u)^(dim + 1) - dim * denorm_min
// (u = epsilon / 2): each of its terms is at least the cell's term in that
// dimension (rounding is monotone; "l2_fma" adds exact squares, one rounding
// below the cell's), every path through its summation tree (block sums, vector
// lane folds) holds at most dim roundings, and each rounding loses at most a
// factor (1 - u), or denorm_min / 2 for a fused multiply-add in the subnormal
// range. With scale and offset below, both roundings of far_bound included,
// m > far_bound(b) implies S > b: a pruned point would have been refused.
// When dim + 6 exceeds 1 / epsilon, far_bound is the largest finite value and
// no cell is pruned.
template <Scalar T>
struct PruneMargin {
    T scale;
    T offset;

    static PruneMargin for_dim(std::size_t dim) noexcept {
        using Limits = std::numeric_limits<T>;
        constexpr std::size_t INV_EPSILON = std::size_t{1} << (Limits::digits - 1);
        const std::size_t roundings = dim + 6;
        if (roundings > INV_EPSILON) return {T(1), largest_finite<T>()};
        const T n = static_cast<T>(roundings);  // exact: below 2^digits
        return {T(1) + n * Limits::epsilon(), T(2) * n * Limits::denorm_min()};
    }

    // At most the largest finite value, which no lower bound exceeds; NaN stays NaN.
    T far_bound(T bound) const noexcept {
        return std::min(bound * scale + offset, largest_finite<T>());
    }
};

template <Scalar T>
struct TraversalFrame {
    std::size_t split_dim;
    T saved;       // dists[split_dim] when the node was entered
    T cut;         // plane_dist of the query's offset from the far child's side
    std::uint32_t far;
    T min_dist;    // lower bound the node was entered with
    bool visited;  // the far child's search has begun
};

// Explicit stack: INLINE_FRAMES frames in place, then a spill vector that is
// allocated only when more are open and released with the stack.
template <Scalar T>
class FrameStack {
public:
    bool empty() const noexcept { return inline_len_ == 0; }
    TraversalFrame<T>& top() noexcept {
        return spill_.empty() ? inline_[inline_len_ - 1] : spill_.back();
    }
    void push(const TraversalFrame<T>& f) {
        if (inline_len_ < INLINE_FRAMES) {
            inline_[inline_len_++] = f;
        } else {
            spill_.push_back(f);
        }
    }
    void pop() noexcept {
        if (!spill_.empty()) {
            spill_.pop_back();
        } else {
            --inline_len_;
        }
    }
    std::size_t spill_capacity() const noexcept { return spill_.capacity(); }

private:
    std::array<TraversalFrame<T>, INLINE_FRAMES> inline_;
    std::size_t inline_len_ = 0;
    std::vector<TraversalFrame<T>> spill_;
};

[[noreturn]] inline void split_dim_failure() {
    internal_failure("assertion failed: idx < dists.len()");
}

// One traversal of one tree for one query row, specialised for the scalar,
// the metric kind, the distance kernel, the result set and the point filter.
// Every bounds test is made once per node, leaf range or point, never per
// coordinate: the caller guarantees the query holds `dim` values and that
// rows.dim >= dim.
template <Scalar T, class Metric, class Kernel, class Set, class Filter, class Layout>
class Traversal {
public:
    static constexpr std::size_t FIXED_DIM = Metric::fixed_dim;

    Traversal(const TreeView<T, Layout>& view, Set& set, const T* query, T* dists, std::size_t dim,
              T eps_factor, Filter filter)
        : set_(set),
          query_(query),
          dists_(dists),
          dim_(dim),
          eps_factor_(eps_factor),
          nodes_(view.nodes.data()),
          node_count_(view.nodes.size()),
          vind_(view.vind.data()),
          // Leaf ranges end within vind and, for rows in leaf order, within
          // the rows as well: one test per leaf covers every position.
          leaf_end_limit_(std::is_same_v<Layout, RowsInLeafOrder>
                              ? std::min(view.vind.size(), view.rows.point_count())
                              : view.vind.size()),
          data_(view.rows.values.data()),
          row_stride_(view.rows.dim),
          point_count_(view.rows.point_count()),
          filter_(filter),
          margin_(PruneMargin<T>::for_dim(this->dim())),
          unbounded_(set.unbounded() && eps_factor == eps_factor),
          far_bound_(unbounded_ ? std::numeric_limits<T>::infinity()
                                : margin_.far_bound(set.current_bound())),
          far_factor_(unbounded_ ? T(1) : eps_factor) {}

    void traverse(std::uint32_t node, T min_dist, std::uint32_t depth) {
        if (node >= node_count_) [[unlikely]] index_failure(node, node_count_);
        const Node<T>& n = nodes_[node];
        if (n.is_leaf()) {
            scan_leaf(n);
            return;
        }
        if (depth > MAX_RECURSION_DEPTH) {
            traverse_stack(node, min_dist);
            return;
        }
        const std::size_t sd = n.split_dim;
        if (sd >= dim()) [[unlikely]] split_dim_failure();
        const T q = query_[sd];
        const T a = q - n.left_hi;
        const T b = q - n.right_lo;
        std::uint32_t near, far;
        T cut;
        if (a + b < T(0)) {
            near = n.left;
            far = n.right;
            cut = Metric::plane_dist(b);
        } else {
            near = n.right;
            far = n.left;
            cut = Metric::plane_dist(a);
        }
        traverse(near, min_dist, depth + 1);
        const T saved = dists_[sd];
        const T far_min = far_lower_bound(min_dist, cut, saved);
        dists_[sd] = cut;
        if (far_bound_ >= far_factor_ * far_min) traverse(far, far_min, depth + 1);
        dists_[sd] = saved;
    }

    // The same search as `traverse` without recursion: same visiting order,
    // same tests with the same values, same final state of the set and dists.
    void traverse_stack(std::uint32_t node, T min_dist) {
        FrameStack<T> stack;
        std::uint32_t current = node;
        T md = min_dist;
        for (;;) {
            for (;;) {
                if (current >= node_count_) [[unlikely]] index_failure(current, node_count_);
                const Node<T>& n = nodes_[current];
                if (n.is_leaf()) {
                    scan_leaf(n);
                    break;
                }
                const std::size_t sd = n.split_dim;
                if (sd >= dim()) [[unlikely]] split_dim_failure();
                const T q = query_[sd];
                const T s = (q - n.left_hi) + (q - n.right_lo);
                std::uint32_t near, far;
                T cut;
                if (s < T(0)) {
                    near = n.left;
                    far = n.right;
                    cut = Metric::plane_dist(q - n.right_lo);
                } else {
                    near = n.right;
                    far = n.left;
                    cut = Metric::plane_dist(q - n.left_hi);
                }
                stack.push({sd, dists_[sd], cut, far, md, false});
                current = near;
            }
            const T bound = far_bound_;
            const T factor = far_factor_;
            bool descend = false;
            while (!stack.empty()) {
                TraversalFrame<T>& f = stack.top();
                if (f.visited) {
                    dists_[f.split_dim] = f.saved;
                    stack.pop();
                    continue;
                }
                const T m = far_lower_bound(f.min_dist, f.cut, f.saved);
                dists_[f.split_dim] = f.cut;
                if (bound >= factor * m) {
                    f.visited = true;
                    current = f.far;
                    md = m;
                    descend = true;
                    break;
                }
                dists_[f.split_dim] = f.saved;
                stack.pop();
            }
            if (!descend) return;
        }
    }

private:
    std::size_t dim() const noexcept {
        if constexpr (FIXED_DIM != 0) {
            return FIXED_DIM;
        } else {
            return dim_;
        }
    }

    // The far test is far_bound_ >= far_factor_ * (the far child's lower
    // bound). While unbounded_ it is +inf >= 1 * m, true for every lower bound
    // m but NaN; otherwise the set's bound, widened by the rounding margin, is
    // compared with eps_factor times the lower bound. A set that stops being
    // unbounded never becomes so again, so unbounded_ is re-read only while
    // it holds.
    void refresh_far_test() noexcept {
        if (unbounded_) {
            unbounded_ = set_.unbounded();
            if (unbounded_) return;
            far_factor_ = eps_factor_;
        }
        far_bound_ = margin_.far_bound(set_.current_bound());
    }

    // The far child's lower bound: min_dist with the split dimension's term
    // changed from `saved` to `cut`. The far child's extent lies inside the box
    // that gave `saved`, so cut >= saved and the sum overflows only when the
    // bound itself is past the largest value.
    static T far_lower_bound(T min_dist, T cut, T saved) noexcept {
        return round_down_bound(min_dist + (cut - saved));
    }

    void scan_leaf(const Node<T>& n) {
        const std::uint32_t left = n.left;
        const std::uint32_t right = n.right;
        if (left > right || right > leaf_end_limit_) [[unlikely]] {
            range_failure(left, right, leaf_end_limit_);
        }
        constexpr bool IN_LEAF_ORDER = std::is_same_v<Layout, RowsInLeafOrder>;
        const std::size_t d = dim();
        for (std::uint32_t i = left; i < right; ++i) {
            const PointIndex p = vind_[i];
            if (filter_.skip(p)) continue;
            if (!IN_LEAF_ORDER && p >= point_count_) [[unlikely]] index_failure(p, point_count_);
            const T dist = Kernel::eval(query_, data_ + Layout::row_of(i, p) * row_stride_, d);
            if (set_.current_bound() > dist) {
                set_.add(dist, p);
                refresh_far_test();
            }
        }
    }

    Set& set_;
    const T* query_;
    T* dists_;
    std::size_t dim_;
    T eps_factor_;
    const Node<T>* nodes_;
    std::size_t node_count_;
    const PointIndex* vind_;
    std::size_t leaf_end_limit_;
    const T* data_;
    std::size_t row_stride_;
    std::size_t point_count_;
    Filter filter_;
    PruneMargin<T> margin_;
    bool unbounded_;  // the set bounds nothing yet and eps_factor is not NaN
    T far_bound_;     // left side of the far test (refresh_far_test)
    T far_factor_;    // factor of the far child's lower bound in the far test
};

namespace detail {

// Per-dimension contributions to min_dist: in place for the fixed kinds and
// for up to INLINE_DISTS dimensions, on the heap only above that.
inline constexpr std::size_t INLINE_DISTS = 64;

template <Scalar T, std::size_t FixedDim>
class DistsBuffer {
public:
    // Room for `dim` entries; their values are left to the search's seeding.
    explicit DistsBuffer(std::size_t dim) {
        if (FixedDim == 0 && dim > INLINE_DISTS) {
            heap_.resize(dim);
            data_ = heap_.data();
        } else {
            data_ = inline_.data();
        }
    }
    T* data() noexcept { return data_; }

private:
    std::array<T, FixedDim != 0 ? FixedDim : INLINE_DISTS> inline_;
    std::vector<T> heap_;
    T* data_;
};

}  // namespace detail

// 1 + eps in the scalar type: a float64 tree widens eps first, a float32 tree
// adds in float32.
template <Scalar T>
inline T eps_factor_of(float eps) noexcept {
    return T(1) + static_cast<T>(eps);
}

// Seeds `dists` (at least dim entries, whatever they hold on entry: every
// one is written) and min_dist (summed with each partial sum rounded down, so
// never above the exact sum) from the view's root box and runs the traversal
// from the root with `set`; `dists` ends holding the root's seeds. A tree
// without nodes returns at once. One call may follow another with the same
// set and the same `dists` (the forest searches its sub-trees that way).
template <class Metric, Scalar T, class Layout, class Set, class Filter>
void search_from_root(const TreeView<T, Layout>& view, Set& set, std::span<const T> query, float eps,
                      Filter filter, std::span<T> dists) {
    if (view.nodes.empty()) return;
    constexpr std::size_t FIXED_DIM = Metric::fixed_dim;
    const std::size_t dim = FIXED_DIM != 0 ? FIXED_DIM : view.dim;
    if (query.size() < dim) {
        internal_failure("query vector length " + std::to_string(query.size()) +
                         " is shorter than dim " + std::to_string(dim));
    }
    if (view.root_bbox.size() < dim) index_failure(view.root_bbox.size(), view.root_bbox.size());
    if (view.rows.dim < dim) index_failure(dim - 1, view.rows.dim);
    if (dists.size() < dim) index_failure(dim - 1, dists.size());

    T min_dist = T(0);
    for (std::size_t d = 0; d < dim; ++d) {
        const T lo = view.root_bbox[d].low;
        const T hi = view.root_bbox[d].high;
        const T q = query[d];
        T outside = T(0);
        if (lo > q) {
            outside = Metric::plane_dist(q - lo);
        } else if (q > hi) {
            outside = Metric::plane_dist(q - hi);
        }
        dists[d] = outside;
        min_dist = round_down_bound(min_dist + outside);
    }
    const T eps_factor = eps_factor_of<T>(eps);
    Metric::template with_kernel<T>(dim, [&](auto kernel) {
        Traversal<T, Metric, decltype(kernel), Set, Filter, Layout> walk(view, set, query.data(),
                                                                 dists.data(), dim, eps_factor, filter);
        walk.traverse(0, min_dist, 0);
    });
}

// As above with a `dists` buffer of its own (on the heap only past
// detail::INLINE_DISTS dimensions).
template <class Metric, Scalar T, class Layout, class Set, class Filter = AllPoints>
void search_from_root(const TreeView<T, Layout>& view, Set& set, std::span<const T> query, float eps,
                      Filter filter = {}) {
    if (view.nodes.empty()) return;
    const std::size_t dim = Metric::fixed_dim != 0 ? Metric::fixed_dim : view.dim;
    detail::DistsBuffer<T, Metric::fixed_dim> buffer(dim);
    search_from_root<Metric>(view, set, query, eps, filter, std::span<T>(buffer.data(), dim));
}

template <Scalar T, class Metric>
TreeView<T, RowsInLeafOrder> view_of(const KdTree<T, Metric>& tree) {
    return TreeView<T, RowsInLeafOrder>{tree.rows, tree.nodes, tree.vind,
                       std::span<const Bounds<T>>(tree.root_bbox.data(), tree.root_bbox.size()),
                       tree.dim()};
}

namespace detail {
[[noreturn]] inline void slot_length_failure(const char* what, std::size_t indices, std::size_t dists) {
    internal_failure(std::string(what) + ": out_indices/out_dists length mismatch",
                     "\n  out_indices: " + std::to_string(indices) +
                         "\n  out_dists: " + std::to_string(dists));
}
}  // namespace detail

// The k = out_dists.size() nearest points of `query`, ascending by distance
// into the slots; slots past the number found keep the caller's prefill.
template <Scalar T, class Metric>
void knn_search(const KdTree<T, Metric>& tree, std::type_identity_t<std::span<const T>> query,
                float eps, std::span<PointIndex> out_indices,
                std::type_identity_t<std::span<T>> out_dists) {
    if (out_indices.size() != out_dists.size()) [[unlikely]] {
        detail::slot_length_failure("knn_search", out_indices.size(), out_dists.size());
    }
    KnnSet<T> set(out_indices, out_dists);
    search_from_root<Metric>(view_of(tree), set, query, eps);
}

// The k nearest points strictly inside `radius` (in the tree's scalar type).
template <Scalar T, class Metric>
void rknn_search(const KdTree<T, Metric>& tree, std::type_identity_t<std::span<const T>> query,
                 std::type_identity_t<T> radius, float eps, std::span<PointIndex> out_indices,
                 std::type_identity_t<std::span<T>> out_dists) {
    if (out_indices.size() != out_dists.size()) [[unlikely]] {
        detail::slot_length_failure("rknn_search", out_indices.size(), out_dists.size());
    }
    RknnSet<T> set(out_indices, out_dists, radius);
    search_from_root<Metric>(view_of(tree), set, query, eps);
}

// Parameters of one query call, shared read-only by all of its rows.
template <class Tree>
struct KnnRowParams {
    const std::optional<double>& r;  // absent: plain k-nearest
    const Tree& tree;
    const float& eps;
};

// One row of KDTree.query. A float32 tree rounds the float64 radius to the
// nearest float32 (magnitudes beyond its range become infinities).
template <Scalar T, class Metric>
void knn_row(const KnnRowParams<KdTree<T, Metric>>& params,
             std::type_identity_t<std::span<const T>> query, std::span<PointIndex> out_indices,
             std::type_identity_t<std::span<T>> out_dists) {
    if (params.r) {
        rknn_search<T, Metric>(params.tree, query, to_scalar<T>(*params.r), params.eps, out_indices,
                               out_dists);
    } else {
        knn_search<T, Metric>(params.tree, query, params.eps, out_indices, out_dists);
    }
}

// One row of KDTree.query_radius: `hits` ends holding exactly this row's
// points strictly inside `radius`, ascending by distance when `sorted`
// (equal distances in discovery order), in discovery order otherwise.
template <Scalar T, class Metric>
void radius_row(const KdTree<T, Metric>& tree, std::type_identity_t<std::span<const T>> query,
                std::type_identity_t<T> radius, std::vector<Hit<T>>& hits, float eps, bool sorted) {
    hits.clear();
    RadiusSet<T> set{hits, radius};
    search_from_root<Metric>(view_of(tree), set, query, eps);
    if (sorted) sort_hits(hits);
}

}  // namespace quarrow
