// Result sets of one query row, and the sort of radius hits.
//
// Acceptance is strict: a candidate is taken only when `bound() > dist`, an
// ordered comparison, so a distance equal to the bound and a NaN distance are
// refused, and a NaN bound admits nothing. Among equal distances the earlier
// find stands first.
#pragma once

#include <algorithm>
#include <cstddef>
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
};

// The k nearest points strictly inside a radius; the bound starts at it.
template <Scalar T>
struct RknnSet : KBestSet<T> {
    RknnSet(std::span<PointIndex> oi, std::span<T> od, T radius)
        : KBestSet<T>{oi, od, 0, radius, radius} {}
    T radius() const noexcept { return this->start; }
};

// Every point strictly inside `radius`, appended in discovery order to a
// caller-owned vector.
template <Scalar T>
struct RadiusSet {
    std::vector<Hit<T>>& hits;
    T radius;

    T current_bound() const noexcept { return radius; }
    void add(T dist, PointIndex index) { hits.push_back(Hit<T>{index, dist}); }
};

// Stable sort ascending by distance: equal distances keep discovery order.
// A NaN distance among two or more hits is an internal failure.
template <Scalar T>
void sort_hits(std::vector<Hit<T>>& hits) {
    if (hits.size() < 2) return;
    for (const Hit<T>& h : hits) {
        if (h.dist != h.dist) internal_failure("NaN distance in radius results");
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit<T>& a, const Hit<T>& b) { return a.dist < b.dist; });
}

}  // namespace quarrow
