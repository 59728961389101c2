// Result building shared by the query methods of both classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "fan_out.hpp"
#include "numpy_api.hpp"
#include "result_set.hpp"
#include "scalar.hpp"

namespace quarrow::py {

// k * m output slots, refused with MemoryError when the product or the byte
// size of the larger buffer cannot be allocated.
inline std::size_t slot_count(std::uint64_t k, std::size_t m) {
    std::uint64_t slots = 0;
    constexpr auto max_bytes =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (__builtin_mul_overflow(k, static_cast<std::uint64_t>(m), &slots) ||
        k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        slots > max_bytes / sizeof(double)) {
        throw AllocationFailure("cannot allocate the results of " + std::to_string(m) +
                                " query rows with k = " + std::to_string(k));
    }
    return static_cast<std::size_t>(slots);
}

// Fills hits[i] with the hits of row i for every row, under the `workers`
// policy of for_each_range, taking the rows in `order` as for_each_row does.
// search(i, scratch) must empty `scratch` and leave row i's hits in it (in
// their final order); the hits are then copied into hits[i] with one
// allocation of exactly their count (none for a row without hits). The
// scratch vector is reused by all rows of a chunk, so a row's search never
// grows a vector of its own.
template <Scalar T, class SearchFn>
void collect_hits(std::int64_t workers, std::span<const std::uint32_t> order,
                  std::vector<std::vector<Hit<T>>>& hits, const SearchFn& search) {
    for_each_range(workers, hits.size(), [&](std::size_t begin, std::size_t end) {
        std::vector<Hit<T>> scratch;
        for (std::size_t p = begin; p != end; ++p) {
            const std::size_t i = row_at(order, p);
            search(i, scratch);
            hits[i].assign(scratch.begin(), scratch.end());
        }
    });
}

// Splits every row's hits into an index array and a distance array, row by
// row, freeing each hit vector once it is split. Returns (index list,
// distance list).
template <Scalar T>
Ref hits_to_lists(std::vector<std::vector<Hit<T>>>& hits) {
    const auto m = static_cast<Py_ssize_t>(hits.size());
    Ref index_list(check_made(PyList_New(m)));
    Ref dist_list(check_made(PyList_New(m)));
    for (Py_ssize_t i = 0; i < m; ++i) {
        std::vector<Hit<T>>& row = hits[static_cast<std::size_t>(i)];
        const std::size_t n = row.size();
        PointIndex* indices = nullptr;
        T* dists = nullptr;
        const std::int64_t shape[1] = {static_cast<std::int64_t>(n)};
        Ref index_array = new_filled_later<PointIndex>(shape, indices);
        Ref dist_array = new_filled_later<T>(shape, dists);
        for (std::size_t j = 0; j < n; ++j) {
            indices[j] = row[j].index;
            dists[j] = row[j].dist;
        }
        std::vector<Hit<T>>().swap(row);
        PyList_SetItem(index_list.get(), i, index_array.release());
        PyList_SetItem(dist_list.get(), i, dist_array.release());
    }
    return new_tuple2(std::move(index_list), std::move(dist_list));
}

}  // namespace quarrow::py
