// Axis-aligned boxes and the midpoint split.
//
// Non-finite coordinates: a NaN coordinate never sets a box bound or a split
// extent (the ordered comparisons below skip it), so every finite point stays
// inside the boxes a search prunes with. A dimension in which every covered
// point is NaN keeps the empty bounds (+inf, -inf). For data without NaN these
// rules give bit for bit what seeding each bound from the first point would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "data_source.hpp"
#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

// One (low, high) pair; a box is a slice of `dim` of them.
template <Scalar T>
struct Bounds {
    T low;
    T high;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

template <Scalar T>
struct SplitResult {
    std::size_t split_index;   // entries [0, split_index) form the low half
    std::uint32_t split_dim;
    T split_value;
};

// 0.99999 rounded to the scalar type.
template <Scalar T>
inline constexpr T CANDIDATE_SPAN_FACTOR = T(0.99999);

namespace detail {

template <Scalar T>
constexpr Bounds<T> empty_bounds() noexcept {
    return {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity()};
}

// Ordered tests: a NaN x changes nothing.
template <Scalar T>
inline void widen(Bounds<T>& b, T x) noexcept {
    if (b.low > x) b.low = x;
    if (x > b.high) b.high = x;
}

// high - low, where inf - inf (NaN) counts as 0.
template <Scalar T>
inline T extent(T low, T high) noexcept {
    const T s = high - low;
    return s == s ? s : T(0);
}

// Every index of `indices` must name a row; one test per point.
inline void check_point(std::size_t p, std::size_t point_count) { check_index(p, point_count); }

// Largest number of dimensions whose extents one pass gathers.
inline constexpr std::size_t EXTENT_CHUNK = 16;

// Rows of a slice lie scattered in memory once the slice has been partitioned
// a few times; reading ahead hides the cache misses of the scans below.
inline constexpr std::size_t PREFETCH_AHEAD = 16;

template <Scalar T>
inline void prefetch_row(const OwnedRows<T>& rows, std::span<const PointIndex> vind, std::size_t k,
                         std::size_t coord) noexcept {
    if (k < vind.size()) {
        __builtin_prefetch(rows.values.data() + std::size_t{vind[k]} * rows.dim + coord);
    }
}

}  // namespace detail

// Exact box of the listed rows in the first `dim` pairs of `box`. dim 0
// returns at once; otherwise at least one index is needed.
template <Scalar T>
void bbox_of_indices(const OwnedRows<T>& rows, std::size_t dim, std::span<const PointIndex> indices,
                     std::span<Bounds<T>> box) {
    if (dim == 0) return;
    if (indices.empty()) index_failure(0, 0);
    check_index(dim - 1, box.size());
    if (dim > rows.dim) index_failure(dim - 1, rows.dim);
    for (std::size_t d = 0; d < dim; ++d) box[d] = detail::empty_bounds<T>();
    const std::size_t count = rows.point_count();
    for (const PointIndex p : indices) {
        detail::check_point(p, count);
        const T* x = rows.row_ptr(p);
        for (std::size_t d = 0; d < dim; ++d) detail::widen(box[d], x[d]);
    }
}

// Exact box of all rows; returns the point count. Needs at least one row.
template <Scalar T>
std::size_t bbox_of_rows(const OwnedRows<T>& rows, std::size_t dim, std::span<Bounds<T>> box) {
    const std::size_t count = rows.point_count();
    if (count == 0) index_failure(0, 0);
    if (dim == 0) return count;
    check_index(dim - 1, box.size());
    if (dim > rows.dim) index_failure(dim - 1, rows.dim);
    for (std::size_t d = 0; d < dim; ++d) box[d] = detail::empty_bounds<T>();
    for (std::size_t p = 0; p < count; ++p) {
        const T* x = rows.row_ptr(p);
        for (std::size_t d = 0; d < dim; ++d) detail::widen(box[d], x[d]);
    }
    return count;
}

// Cuts the slice `vind` (n >= 2 points) of a node with cell box `box` into a
// low half vind[0, split_index) and a high half, reordering it in place.
// Guarantees split_dim < dim and 1 <= split_index <= n - 1; every non-NaN
// coordinate split_dim of the low half is <= split_value <= every one of the
// high half. Allocates nothing.
template <Scalar T>
SplitResult<T> midpoint_split(const OwnedRows<T>& rows, std::size_t dim, std::span<PointIndex> vind,
                              std::span<const Bounds<T>> box) {
    const std::size_t n = vind.size();
    if (box.empty()) index_failure(0, 0);
    if (dim == 0 || dim > box.size()) index_failure(dim == 0 ? 0 : dim - 1, box.size());
    if (dim > rows.dim) index_failure(dim - 1, rows.dim);
    if (n == 0) index_failure(0, 0);

    // 1-2. Widest side of the cell and the candidate threshold.
    T max_span = detail::extent(box[0].low, box[0].high);
    for (std::size_t d = 1; d < dim; ++d) {
        const T s = detail::extent(box[d].low, box[d].high);
        if (max_span < s) max_span = s;
    }
    const T thr = max_span * CANDIDATE_SPAN_FACTOR<T>;

    // 3-4. Among the candidates, the dimension whose points spread widest;
    // equal spreads keep the lower dimension. Extents are gathered for up to
    // EXTENT_CHUNK candidates per pass over the slice, each in point order.
    const std::size_t count = rows.point_count();
    for (const PointIndex p : vind) detail::check_point(p, count);

    T best_spread = T(-1);
    std::size_t best_dim = dim;  // none yet
    Bounds<T> best_extent = detail::empty_bounds<T>();
    std::size_t first_candidate = dim;
    std::uint32_t cand[detail::EXTENT_CHUNK];
    Bounds<T> ext[detail::EXTENT_CHUNK];
    std::size_t d = 0;
    while (d < dim) {
        std::size_t nc = 0;
        for (; d < dim && nc < detail::EXTENT_CHUNK; ++d) {
            const T span = detail::extent(box[d].low, box[d].high);
            if (thr > span) continue;
            cand[nc] = static_cast<std::uint32_t>(d);
            ext[nc] = detail::empty_bounds<T>();
            ++nc;
        }
        if (nc == 0) continue;
        if (first_candidate == dim) first_candidate = cand[0];
        if (nc == 1) {
            const std::size_t c = cand[0];
            for (std::size_t k = 0; k < n; ++k) {
                detail::prefetch_row(rows, vind, k + detail::PREFETCH_AHEAD, c);
                detail::widen(ext[0], rows.row_ptr(vind[k])[c]);
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                detail::prefetch_row(rows, vind, k + detail::PREFETCH_AHEAD, cand[0]);
                const T* x = rows.row_ptr(vind[k]);
                for (std::size_t j = 0; j < nc; ++j) detail::widen(ext[j], x[cand[j]]);
            }
        }
        for (std::size_t j = 0; j < nc; ++j) {
            // A dimension whose points are all NaN keeps (+inf, -inf) and a
            // spread of -inf, so it is never chosen.
            const T spread = detail::extent(ext[j].low, ext[j].high);
            if (spread > best_spread) {
                best_spread = spread;
                best_dim = cand[j];
                best_extent = ext[j];
            }
        }
    }

    if (best_dim == dim) {
        // No candidate has a non-NaN coordinate: every point of the slice is
        // NaN in the first candidate dimension, so no search can reach one.
        // Halve the slice as it stands.
        const std::size_t sd = first_candidate == dim ? 0 : first_candidate;
        const T mid = (box[sd].low + box[sd].high) * T(0.5);
        return {n / 2, static_cast<std::uint32_t>(sd), mid == mid ? mid : T(0)};
    }

    // 5. The cell's midpoint pulled inside the points' extent. A midpoint that
    // is not a number (an infinite or empty cell side) starts from 0 instead.
    const T min = best_extent.low;
    const T max = best_extent.high;
    T mid = (box[best_dim].low + box[best_dim].high) * T(0.5);
    if (mid != mid) mid = T(0);
    const T v = (min > mid) ? min : mid;
    const T split_value = (max < v) ? max : v;

    // 6. Three-way partition: below, equal or unordered, above.
    std::size_t lt = 0;
    std::size_t i = 0;
    std::size_t gt = n;  // one past the last unexamined entry
    while (i < gt) {
        detail::prefetch_row(rows, vind, i + detail::PREFETCH_AHEAD, best_dim);
        if (gt > detail::PREFETCH_AHEAD) {
            detail::prefetch_row(rows, vind, gt - detail::PREFETCH_AHEAD, best_dim);
        }
        const PointIndex p = vind[i];
        const T x = rows.row_ptr(p)[best_dim];
        if (x < split_value) {
            std::swap(vind[lt], vind[i]);
            ++lt;
            ++i;
        } else if (x > split_value) {
            --gt;
            std::swap(vind[i], vind[gt]);
        } else {
            ++i;
        }
    }
    const std::size_t n_below = lt;
    const std::size_t n_below_eq = i;

    // 7. A strict majority below goes low whole; otherwise points equal to the
    // value fill the low side up to half of the slice.
    const std::size_t half = n / 2;
    const std::size_t split_index = n_below > half ? n_below : std::min(n_below_eq, half);
    return {split_index, static_cast<std::uint32_t>(best_dim), split_value};
}

}  // namespace quarrow
