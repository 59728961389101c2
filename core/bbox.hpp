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
#include <string>
#include <type_traits>
#include <utility>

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
    // Unconditional stores of a selection, which compile to min/max
    // instructions with exactly these semantics.
    b.low = x < b.low ? x : b.low;
    b.high = x > b.high ? x : b.high;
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

// Rows read through `vind` lie scattered in memory once a slice has been
// partitioned a few times; reading ahead hides the cache misses of the scans.
inline constexpr std::size_t PREFETCH_AHEAD = 16;

}  // namespace detail

// A builder's slice of `vind` and the way it reaches each entry's row. The
// builders only read rows, swap entries and take sub-slices, so one builder
// serves both layouts:
//
// IndexedSlice: the rows stay where they are (the forest's shared store) and
// entry k's row is row vind[k].
template <Scalar T>
class IndexedSlice {
public:
    static constexpr bool MOVES_ROWS = false;

    IndexedSlice(const OwnedRows<T>& rows, std::span<PointIndex> vind) noexcept
        : vind_(vind), data_(rows.values.data()), stride_(rows.dim), point_count_(rows.point_count()) {}

    std::size_t size() const noexcept { return vind_.size(); }
    std::size_t stride() const noexcept { return stride_; }

    // Every entry must name a row; one test per entry, before any row is read.
    void check_rows() const {
        for (const PointIndex p : vind_) detail::check_point(p, point_count_);
    }
    const T* row(std::size_t k) const noexcept { return data_ + std::size_t{vind_[k]} * stride_; }
    void prefetch(std::size_t k, std::size_t coord) const noexcept {
        if (k < vind_.size()) __builtin_prefetch(row(k) + coord);
    }
    template <std::size_t Stride = 0>
    void swap(std::size_t i, std::size_t j) noexcept {
        std::swap(vind_[i], vind_[j]);
    }
    IndexedSlice sub(std::size_t start, std::size_t len) const noexcept {
        IndexedSlice out = *this;
        out.vind_ = vind_.subspan(start, len);
        return out;
    }

private:
    std::span<PointIndex> vind_;
    const T* data_;
    std::size_t stride_;
    std::size_t point_count_;
};

// CarriedSlice: entry k's row is row k of the slice's own block of rows, and a
// swap moves the row with its entry. The rows therefore end in `vind` order
// (each leaf's rows contiguous) and every scan of a slice reads memory
// sequentially. The entries and swaps are those of IndexedSlice, so both give
// the same `vind` and nodes.
template <Scalar T>
class CarriedSlice {
public:
    static constexpr bool MOVES_ROWS = true;

    // All of `rows`, whose row k belongs to vind[k].
    CarriedSlice(OwnedRows<T>& rows, std::span<PointIndex> vind)
        : vind_(vind), data_(rows.values.data()), stride_(rows.dim) {
        if (vind.size() != rows.point_count()) {
            internal_failure("CarriedSlice: " + std::to_string(vind.size()) + " entries for " +
                             std::to_string(rows.point_count()) + " rows");
        }
    }

    std::size_t size() const noexcept { return vind_.size(); }
    std::size_t stride() const noexcept { return stride_; }

    void check_rows() const noexcept {}
    const T* row(std::size_t k) const noexcept { return data_ + k * stride_; }
    void prefetch(std::size_t, std::size_t) const noexcept {}
    // Stride is the row length when known at compile time, else 0. i == j
    // leaves the slice as it is.
    template <std::size_t Stride = 0>
    void swap(std::size_t i, std::size_t j) noexcept {
        std::swap(vind_[i], vind_[j]);
        const std::size_t stride = Stride != 0 ? Stride : stride_;
        T* a = data_ + i * stride;
        T* b = data_ + j * stride;
        if constexpr (Stride != 0) {
            T ta[Stride], tb[Stride];
            std::copy_n(a, Stride, ta);
            std::copy_n(b, Stride, tb);
            std::copy_n(tb, Stride, a);
            std::copy_n(ta, Stride, b);
        } else {
            for (std::size_t d = 0; d < stride_; ++d) std::swap(a[d], b[d]);
        }
    }
    CarriedSlice sub(std::size_t start, std::size_t len) const noexcept {
        CarriedSlice out = *this;
        out.vind_ = vind_.subspan(start, len);
        out.data_ = data_ + start * stride_;
        return out;
    }

private:
    std::span<PointIndex> vind_;
    T* data_;
    std::size_t stride_;
};

namespace detail {

// Exact box of rows row_at(0), ..., row_at(n - 1) in the first `dim` pairs.
template <Scalar T, class RowAt>
void box_of(std::size_t n, const RowAt& row_at, std::size_t dim, std::span<Bounds<T>> box) {
    for (std::size_t d = 0; d < dim; ++d) box[d] = empty_bounds<T>();
    for (std::size_t k = 0; k < n; ++k) {
        const T* x = row_at(k);
        for (std::size_t d = 0; d < dim; ++d) widen(box[d], x[d]);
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
    const std::size_t count = rows.point_count();
    for (const PointIndex p : indices) detail::check_point(p, count);
    detail::box_of<T>(indices.size(), [&](std::size_t k) { return rows.row_ptr(indices[k]); }, dim, box);
}

namespace detail {

// What a box of a whole slice needs: at least one entry, a box of at least
// dim >= 1 pairs, rows of at least dim coordinates, every entry naming a row.
template <class Slice>
void check_box_of_slice(const Slice& slice, std::size_t dim, std::size_t box_size) {
    if (slice.size() == 0) index_failure(0, 0);
    check_index(dim - 1, box_size);
    if (dim > slice.stride()) index_failure(dim - 1, slice.stride());
    slice.check_rows();
}

}  // namespace detail

// Exact box of a builder's slice (at least one entry, stride >= dim >= 1).
template <Scalar T, class Slice>
void bbox_of_slice(const Slice& slice, std::size_t dim, std::span<Bounds<T>> box) {
    detail::check_box_of_slice(slice, dim, box.size());
    detail::box_of<T>(slice.size(), [&](std::size_t k) { return slice.row(k); }, dim, box);
}

// Exact box of all rows; returns the point count. Needs at least one row.
template <Scalar T>
std::size_t bbox_of_rows(const OwnedRows<T>& rows, std::size_t dim, std::span<Bounds<T>> box) {
    const std::size_t count = rows.point_count();
    if (count == 0) index_failure(0, 0);
    if (dim == 0) return count;
    check_index(dim - 1, box.size());
    if (dim > rows.dim) index_failure(dim - 1, rows.dim);
    detail::box_of<T>(count, [&](std::size_t p) { return rows.row_ptr(p); }, dim, box);
    return count;
}

namespace detail {

// Widens ext[j] by coordinate cand[j] of entries [begin, end), in entry
// order; at most EXTENT_CHUNK candidates. The bounds are widened in a local
// copy, which the compiler knows no row aliases.
template <Scalar T, class Slice>
void widen_extents(const Slice& slice, std::size_t begin, std::size_t end,
                   std::span<const std::uint32_t> cand, std::span<Bounds<T>> ext) {
    const std::size_t nc = cand.size();
    if (nc > EXTENT_CHUNK) index_failure(nc - 1, EXTENT_CHUNK);
    Bounds<T> local[EXTENT_CHUNK];
    std::copy_n(ext.begin(), nc, local);
    if (nc == 1) {
        const std::size_t c = cand[0];
        for (std::size_t k = begin; k < end; ++k) {
            slice.prefetch(k + PREFETCH_AHEAD, c);
            widen(local[0], slice.row(k)[c]);
        }
    } else {
        for (std::size_t k = begin; k < end; ++k) {
            slice.prefetch(k + PREFETCH_AHEAD, cand[0]);
            const T* x = slice.row(k);
            for (std::size_t j = 0; j < nc; ++j) widen(local[j], x[cand[j]]);
        }
    }
    std::copy_n(local, nc, ext.begin());
}

// Widens `into` by `later`, the bounds of entries that follow those of
// `into`: on equal values (signed zeros) the earlier one stays, as a single
// pass in entry order keeps it.
template <Scalar T>
inline void widen_by(Bounds<T>& into, const Bounds<T>& later) noexcept {
    if (later.low < into.low) into.low = later.low;
    if (into.high < later.high) into.high = later.high;
}

}  // namespace detail

// Extents of a slice's candidate dimensions in one pass on the calling
// thread: ext[j] (empty on entry) is widened by coordinate cand[j] of every
// entry.
struct SerialExtents {
    template <class Slice, Scalar T>
    void operator()(const Slice& slice, std::span<const std::uint32_t> cand,
                    std::span<Bounds<T>> ext) const {
        detail::widen_extents<T>(slice, 0, slice.size(), cand, ext);
    }
};

namespace detail {

template <Scalar T, std::size_t Stride, class Slice>
std::pair<std::size_t, std::size_t> partition_with(Slice& slice, std::size_t coord, T value) {
    std::size_t lt = 0;
    std::size_t i = 0;
    std::size_t gt = slice.size();  // one past the last unexamined entry
    while (i < gt) {
        slice.prefetch(i + PREFETCH_AHEAD, coord);
        if (gt > PREFETCH_AHEAD) slice.prefetch(gt - PREFETCH_AHEAD, coord);
        const T x = slice.row(i)[coord];
        if (x < value) {
            if (lt != i) slice.template swap<Stride>(lt, i);
            ++lt;
            ++i;
        } else if (x > value) {
            --gt;
            slice.template swap<Stride>(i, gt);
        } else {
            ++i;
        }
    }
    return {lt, i};
}

// Reorders the slice into entries whose coordinate `coord` is below `value`,
// then equal or unordered (NaN), then above; returns the ends of the first two
// groups. The order within each group is that of the classic three-pointer
// partition, whatever the row length; rows of up to 8 coordinates are
// swapped by code made for their length.
template <Scalar T, class Slice>
std::pair<std::size_t, std::size_t> three_way_partition(Slice& slice, std::size_t coord, T value) {
    auto run = [&]<std::size_t S>(std::integral_constant<std::size_t, S>) {
        return partition_with<T, S>(slice, coord, value);
    };
    if constexpr (Slice::MOVES_ROWS) {
        switch (slice.stride()) {
            case 1: return run(std::integral_constant<std::size_t, 1>{});
            case 2: return run(std::integral_constant<std::size_t, 2>{});
            case 3: return run(std::integral_constant<std::size_t, 3>{});
            case 4: return run(std::integral_constant<std::size_t, 4>{});
            case 5: return run(std::integral_constant<std::size_t, 5>{});
            case 6: return run(std::integral_constant<std::size_t, 6>{});
            case 7: return run(std::integral_constant<std::size_t, 7>{});
            case 8: return run(std::integral_constant<std::size_t, 8>{});
            default: break;
        }
    }
    return run(std::integral_constant<std::size_t, 0>{});
}

}  // namespace detail

// Cuts a slice (n >= 2 entries) of a node with cell box `box` into a low half
// [0, split_index) and a high half, reordering it in place. Guarantees
// split_dim < dim and 1 <= split_index <= n - 1; every non-NaN coordinate
// split_dim of the low half is <= split_value <= every one of the high half.
// Allocates nothing beyond what `gather` does (SerialExtents: nothing).
template <Scalar T, class Slice, class Gather = SerialExtents>
SplitResult<T> midpoint_split(Slice slice, std::size_t dim, std::span<const Bounds<T>> box,
                              const Gather& gather = {}) {
    const std::size_t n = slice.size();
    if (box.empty()) index_failure(0, 0);
    if (dim == 0 || dim > box.size()) index_failure(dim == 0 ? 0 : dim - 1, box.size());
    if (dim > slice.stride()) index_failure(dim - 1, slice.stride());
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
    // EXTENT_CHUNK candidates per pass over the slice, each in entry order.
    slice.check_rows();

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
        gather(slice, std::span<const std::uint32_t>(cand, nc), std::span<Bounds<T>>(ext, nc));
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
    const auto [n_below, n_below_eq] = detail::three_way_partition<T>(slice, best_dim, split_value);

    // 7. A strict majority below goes low whole; otherwise points equal to the
    // value fill the low side up to half of the slice.
    const std::size_t half = n / 2;
    const std::size_t split_index = n_below > half ? n_below : std::min(n_below_eq, half);
    return {split_index, static_cast<std::uint32_t>(best_dim), split_value};
}

// The split of the rows listed by `vind`, which is reordered; the rows stay.
template <Scalar T>
SplitResult<T> midpoint_split(const OwnedRows<T>& rows, std::size_t dim, std::span<PointIndex> vind,
                              std::span<const Bounds<T>> box) {
    return midpoint_split<T>(IndexedSlice<T>(rows, vind), dim, box);
}

}  // namespace quarrow
