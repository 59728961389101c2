// Result sets of one query row, and the sort of radius hits.
//
// Acceptance is strict: a candidate is taken only when `bound() > dist`, an
// ordered comparison, so a distance equal to the bound and a NaN distance are
// refused, and a NaN bound admits nothing. Among equal distances the earlier
// find stands first.
//
// `unbounded()` says that nothing limits the search yet: the bound is +inf, or
// it is the k-nearest set's start value while the set is filling. That start
// value is a sentinel, not a distance, so the traversal prunes no subtree
// against it. Once false, `unbounded()` stays false for the set's life.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <span>
#include <vector>

#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

// One radius result: a dataset index and its distance under the tree's metric.
template <Scalar T>
struct Hit {
    PointIndex index;
    T dist;
    friend bool operator==(const Hit&, const Hit&) = default;
};

// Inserts (dist, index) into the ascending slots [0, n) of the k = od.size()
// slots, after every held entry of equal distance; when full, slot k-1 drops
// out. Writes only slots 0..n and below k. Returns the new count.
template <Scalar T>
std::size_t insert_sorted(std::span<PointIndex> out_indices, std::span<T> out_dists, std::size_t n,
                          T dist, PointIndex index) {
    const std::size_t k = out_dists.size();
    if (n > 0) {
        check_index(n - 1, out_dists.size());
        check_index(n - 1, out_indices.size());
    }
    std::size_t i = n;
    while (i > 0 && out_dists[i - 1] > dist) {
        if (i < k) {
            check_index(i, out_indices.size());
            out_dists[i] = out_dists[i - 1];
            out_indices[i] = out_indices[i - 1];
        }
        --i;
    }
    if (i < k) {
        check_index(i, out_indices.size());
        out_dists[i] = dist;
        out_indices[i] = index;
    }
    return n < k ? n + 1 : n;
}

// The k best candidates, written in place into the caller's slots in
// ascending order; slots past `count` keep what the caller stored there.
// `bound` is the start value while fewer than k are held (and always when
// k = 0), then the k-th distance; it never increases.
template <Scalar T>
struct KBestSet {
    std::span<PointIndex> out_indices;
    std::span<T> out_dists;
    std::size_t count;
    T start;
    T bound;

    T current_bound() const noexcept { return bound; }
    void add(T dist, PointIndex index) {
        count = insert_sorted(out_indices, out_dists, count, dist, index);
        if (count < out_dists.size() || count == 0) {
            bound = start;
        } else {
            check_index(count - 1, out_dists.size());
            bound = out_dists[count - 1];
        }
    }
};

// The k nearest points; the bound starts at the largest finite value.
template <Scalar T>
struct KnnSet : KBestSet<T> {
    KnnSet(std::span<PointIndex> oi, std::span<T> od)
        : KBestSet<T>{oi, od, 0, largest_finite<T>(), largest_finite<T>()} {}
    bool unbounded() const noexcept { return this->count < this->out_dists.size(); }
};

// The k nearest points strictly inside a radius; the bound starts at it.
template <Scalar T>
struct RknnSet : KBestSet<T> {
    RknnSet(std::span<PointIndex> oi, std::span<T> od, T radius)
        : KBestSet<T>{oi, od, 0, radius, radius} {}
    T radius() const noexcept { return this->start; }
    bool unbounded() const noexcept { return this->bound == std::numeric_limits<T>::infinity(); }
};

// Every point strictly inside `radius`, appended in discovery order to a
// caller-owned vector.
template <Scalar T>
struct RadiusSet {
    std::vector<Hit<T>>& hits;
    T radius;

    T current_bound() const noexcept { return radius; }
    bool unbounded() const noexcept { return radius == std::numeric_limits<T>::infinity(); }
    void add(T dist, PointIndex index) { hits.push_back(Hit<T>{index, dist}); }
};

namespace detail {

// Rows up to this many hits are insertion-sorted: below it the radix sort's
// histograms cost more than the insertions (measured at 24..160 hits).
inline constexpr std::size_t INSERTION_SORT_MAX_HITS = 64;

// Largest row whose radix-sort buffer a thread keeps between calls (1 MiB
// of float64 hits).
inline constexpr std::size_t KEPT_SCRATCH_HITS = std::size_t{1} << 16;

template <Scalar T>
using DistanceKey = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// An unsigned key that orders as `<` orders the non-NaN distances: -0.0 and
// +0.0 get the same key, negatives (bits flipped) come before positives
// (sign bit set), infinities at the ends.
template <Scalar T>
DistanceKey<T> distance_key(T dist) noexcept {
    using Key = DistanceKey<T>;
    constexpr Key SIGN = Key{1} << (8 * sizeof(Key) - 1);
    const Key bits = std::bit_cast<Key>(dist == T(0) ? T(0) : dist);
    return (bits & SIGN) ? Key(~bits) : Key(bits | SIGN);
}

template <Scalar T>
void insertion_sort_hits(std::span<Hit<T>> hits) noexcept {
    for (std::size_t i = 1; i < hits.size(); ++i) {
        const Hit<T> h = hits[i];
        std::size_t j = i;
        for (; j > 0 && h.dist < hits[j - 1].dist; --j) hits[j] = hits[j - 1];
        hits[j] = h;
    }
}

// LSD radix sort on distance_key, one byte a pass, skipping bytes that all
// keys share; each pass is stable, so equal keys keep their order. `scratch`
// holds at least hits.size() entries; no distance is NaN.
template <Scalar T>
void radix_sort_hits(std::span<Hit<T>> hits, std::span<Hit<T>> scratch) {
    constexpr std::size_t BYTES = sizeof(DistanceKey<T>);
    const std::size_t n = hits.size();
    check_index(n - 1, scratch.size());
    std::array<std::array<std::uint32_t, 256>, BYTES> counts{};
    for (const Hit<T>& h : hits) {
        const DistanceKey<T> key = distance_key(h.dist);
        for (std::size_t b = 0; b < BYTES; ++b) ++counts[b][(key >> (8 * b)) & 0xFF];
    }
    Hit<T>* src = hits.data();
    Hit<T>* dst = scratch.data();
    const DistanceKey<T> first = distance_key(hits[0].dist);
    for (std::size_t b = 0; b < BYTES; ++b) {
        std::array<std::uint32_t, 256>& slot = counts[b];
        if (slot[(first >> (8 * b)) & 0xFF] == n) continue;
        std::uint32_t start = 0;
        for (std::uint32_t& c : slot) start += std::exchange(c, start);
        for (std::size_t i = 0; i < n; ++i) {
            dst[slot[(distance_key(src[i].dist) >> (8 * b)) & 0xFF]++] = src[i];
        }
        std::swap(src, dst);
    }
    if (src != hits.data()) std::copy(src, src + n, hits.data());
}

}  // namespace detail

// Stable sort ascending by distance: equal distances keep discovery order,
// -0.0 and +0.0 count as equal. A NaN distance among two or more hits is an
// internal failure. Long rows are radix-sorted through a scratch buffer; if
// it cannot be allocated, the sort falls back to std::stable_sort.
template <Scalar T>
void sort_hits(std::vector<Hit<T>>& hits) {
    if (hits.size() < 2) return;
    for (const Hit<T>& h : hits) {
        if (h.dist != h.dist) internal_failure("NaN distance in radius results");
    }
    if (hits.size() <= detail::INSERTION_SORT_MAX_HITS) {
        detail::insertion_sort_hits<T>(hits);
        return;
    }
    // Rows up to KEPT_SCRATCH_HITS share a per-thread buffer kept between
    // calls; a longer row gets one of its own, released with the call, so no
    // thread keeps the memory of its longest row after the query.
    thread_local std::vector<Hit<T>> kept;
    std::vector<Hit<T>> own;
    try {
        if (hits.size() <= detail::KEPT_SCRATCH_HITS) {
            if (kept.size() < hits.size()) kept.resize(detail::KEPT_SCRATCH_HITS);
        } else {
            own.resize(hits.size());
        }
    } catch (const std::bad_alloc&) {
        std::stable_sort(hits.begin(), hits.end(),
                         [](const Hit<T>& a, const Hit<T>& b) { return a.dist < b.dist; });
        return;
    }
    detail::radix_sort_hits<T>(hits, own.empty() ? std::span<Hit<T>>(kept) : std::span<Hit<T>>(own));
}

}  // namespace quarrow
