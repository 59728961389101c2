// The road that `query` and `query_radius` of both classes share: argument
// conversion and checks, intake of `x`, the row fan-out with the interpreter
// lock released, and the result arrays. A class supplies only its state and
// the per-row search of its variant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_order.hpp"
#include "binding.hpp"
#include "fan_out.hpp"
#include "numpy_api.hpp"
#include "result_set.hpp"
#include "results.hpp"
#include "scalar.hpp"

namespace quarrow::py {

// Parameter lists of the two query methods (the same for both classes).
inline constexpr const char* QUERY_PARAMS[] = {"x", "k", "r", "eps", "workers"};
inline constexpr const char* QUERY_RADIUS_PARAMS[] = {"x", "r", "sorted", "eps", "workers"};

// Docstrings of the two query methods (the same for both classes).
inline constexpr const char* QUERY_DOC = "query($self, x, k=1, r=None, eps=0.0, workers=1)\n--\n\n";

inline constexpr const char* QUERY_RADIUS_DOC =
    "query_radius($self, x, r, sorted=True, eps=0.0, workers=1)\n--\n\n"
    "`r` is the SQUARED radius for `l2`/`l2_simple` (unsquared for `l1`),\n"
    "strict `<` -- same convention as `query`'s `r=`. Returns two lists\n"
    "(length `m`, or `1` for a `(d,)` query) of ragged 1-D arrays:\n"
    "`(idxs, dists)`. `sorted=False` returns traversal order.";

struct KnnArgs {
    std::uint64_t k = 1;
    std::optional<double> r;  // absent: plain k-nearest
    float eps = 0.0f;
    std::int64_t workers = 1;
};

struct RadiusArgs {
    double r = 0.0;
    bool sorted = true;
    float eps = 0.0f;
    std::int64_t workers = 1;
};

// Converts k, r, eps, workers in that order, then checks k and workers.
inline KnnArgs knn_args(const Bound<5>& a) {
    KnnArgs out;
    if (a[1]) out.k = to_u64(a[1], "k");
    if (a.given(2)) out.r = to_f64(a[2], "r");
    if (a[3]) out.eps = narrow_to_float(to_f64(a[3], "eps"));
    if (a[4]) out.workers = to_i64(a[4], "workers");
    if (out.k == 0) value_error("k must be >= 1");
    check_workers(out.workers);
    return out;
}

// Converts r, sorted, eps, workers in that order, then checks workers.
inline RadiusArgs radius_args(const Bound<5>& a) {
    RadiusArgs out;
    out.r = to_f64(a[1], "r");
    if (a[2]) out.sorted = to_bool(a[2], "sorted");
    if (a[3]) out.eps = narrow_to_float(to_f64(a[3], "eps"));
    if (a[4]) out.workers = to_i64(a[4], "workers");
    check_workers(out.workers);
    return out;
}

// The copy of `x` (a numpy array) whose rows have `dim` columns, else
// ValueError "x has dim {}, tree has dim {}".
template <Scalar T>
Rows<T> read_queries(PyObject* x, std::size_t dim) {
    Rows<T> queries = read_rows<T>(x);
    if (queries.col_count != dim) {
        value_error("x has dim " + std::to_string(queries.col_count) + ", tree has dim " +
                    std::to_string(dim));
    }
    return queries;
}

// Whether a batch of m query rows of `dim` columns is searched in Morton
// order. Ordering costs some tens of nanoseconds per row, on the calling
// thread before the rows fan out. Up to 8 columns the cache hits it buys pay
// for that from about 4096 rows on (16384 when several threads share the
// search), at every tree size measured (1e3 to 1e6 points); at 16 and 32
// columns a search visits so much of the tree that the order gained little
// and could lose.
inline bool orders_batch(std::size_t m, std::size_t dim, std::int64_t workers) noexcept {
    const std::size_t min_rows = workers == 1 ? 4096 : 16384;
    return dim <= 8 && m >= min_rows && m <= MAX_ORDERED_ROWS;
}

// The order in which the rows of `queries` are searched: Morton order for a
// batch that orders_batch picks, else empty (input order). The order only
// saves time, so a batch without the memory for it runs in input order.
template <Scalar T>
std::vector<std::uint32_t> search_order(const Rows<T>& queries, std::int64_t workers) {
    if (!orders_batch(queries.row_count, queries.col_count, workers)) return {};
    try {
        return morton_order<T>(queries.values, queries.col_count);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The k-nearest road from the intake of `x` on: checks that x is an array
// (its number of dimensions picks the result shape), copies it, makes the
// result arrays, runs row(query, out_indices, out_dists) for every row under the
// `workers` policy with the interpreter lock released, and returns the tuple
// (distances, indices), shaped (k,) for a single query and (m, k) otherwise.
// Unfilled slots hold min(point_count, 4294967295) and +inf; `point_count`
// counts every row the dataset ever held.
template <Scalar T, class RowFn>
PyObject* knn_query(PyObject* x, std::size_t dim, std::uint64_t point_count, const KnnArgs& args,
                    const RowFn& row) {
    const bool single_query = ndarray_check(x) == 1;
    const Rows<T> queries = read_queries<T>(x, dim);
    const std::uint64_t k = args.k;
    const std::size_t m = queries.row_count;
    const std::size_t slots = slot_count(k, m);
    const auto missing_index =
        static_cast<PointIndex>(std::min<std::uint64_t>(point_count, MAX_POINT_INDEX));
    const auto kk = static_cast<std::int64_t>(k);
    const std::int64_t matrix[2] = {static_cast<std::int64_t>(m), kk};
    const std::span<const std::int64_t> shape = single_query
                                                    ? std::span<const std::int64_t>(&kk, 1)
                                                    : std::span<const std::int64_t>(matrix);
    PointIndex* index_data = nullptr;
    T* dist_data = nullptr;
    Ref index_array = new_filled_later<PointIndex>(shape, index_data);
    Ref dist_array = new_filled_later<T>(shape, dist_data);
    const std::span<PointIndex> indices(index_data, slots);
    const std::span<T> dists(dist_data, slots);
    run_unlocked([&] {
        const std::vector<std::uint32_t> order = search_order(queries, args.workers);
        // Each row first fills its own slots with "no neighbour", which stay
        // where fewer than k are found.
        for_each_row(args.workers, m, order, [&](std::size_t i) {
            const std::span<PointIndex> row_indices = indices.subspan(i * k, k);
            const std::span<T> row_dists = dists.subspan(i * k, k);
            std::fill(row_indices.begin(), row_indices.end(), missing_index);
            std::fill(row_dists.begin(), row_dists.end(), std::numeric_limits<T>::infinity());
            row(queries.row(i), row_indices, row_dists);
        });
    });
    return new_tuple2(std::move(dist_array), std::move(index_array)).release();
}

// The radius road from the intake of `x` on: copies x, runs
// row(query, radius, hits) for every row under the `workers` policy with the
// interpreter lock released (`hits` arrives empty and leaves holding the
// row's hits in their final order), and returns (index list, distance list).
// A float32 dataset rounds r to the nearest float32.
template <Scalar T, class RowFn>
PyObject* radius_query(PyObject* x, std::size_t dim, const RadiusArgs& args, const RowFn& row) {
    const Rows<T> queries = read_queries<T>(x, dim);
    const T radius = to_scalar<T>(args.r);
    const std::size_t m = queries.row_count;
    std::vector<std::vector<Hit<T>>> hits;
    naming_allocations(
        [&] { return "the points within r of " + std::to_string(m) + " query rows"; }, [&] {
            hits.resize(m);
            run_unlocked([&] {
                const std::vector<std::uint32_t> order = search_order(queries, args.workers);
                collect_hits<T>(args.workers, order, hits,
                                [&](std::size_t i, std::vector<Hit<T>>& scratch) {
                                    scratch.clear();
                                    row(queries.row(i), radius, scratch);
                                });
            });
        });
    return hits_to_lists(hits).release();
}

// The start of a query method: binds the arguments, takes the object's
// shared borrow (held until the call returns), converts and checks the other
// arguments with `convert` (knn_args or radius_args), converts x with
// numpy.asarray, then returns body(state, x, converted arguments).
template <class State, class Args, class Body>
PyObject* run_query(const ArgSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                    Args (*convert)(const Bound<5>&), const Body& body) {
    const auto a = bind<5>(spec, args, kwargs);
    SharedBorrow borrow(instance_of(self).borrow);
    const State& state = state_of<State>(self, spec.class_name);
    const Args converted = convert(a);
    Ref x = as_ndarray(a[0]);
    return body(state, x.get(), converted);
}

}  // namespace quarrow::py
