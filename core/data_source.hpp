// OwnedRows: the one owned, row-major copy of the points that a tree or
// forest searches.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

template <Scalar T>
struct OwnedRows {
    // Row i is values[i*dim, (i+1)*dim). The length counts scalars.
    std::vector<T> values;
    std::size_t dim = 1;

    OwnedRows() = default;

    // Takes `values` over without copying. dim >= 1 and a length that is a
    // multiple of dim, tested in that order.
    OwnedRows(std::vector<T>&& v, std::size_t d) {
        if (d == 0) internal_failure("OwnedRows dimension must be > 0");
        if (v.size() % d != 0) {
            internal_failure("OwnedRows data length " + std::to_string(v.size()) +
                             " is not a multiple of dim " + std::to_string(d));
        }
        values = std::move(v);
        dim = d;
    }

    // Empty rows with room for `reserve_scalars`; the caller guarantees d >= 1.
    static OwnedRows empty(std::size_t d, std::size_t reserve_scalars) {
        OwnedRows rows;
        rows.dim = d;
        rows.values.reserve(reserve_scalars);
        return rows;
    }

    std::size_t point_count() const noexcept { return values.size() / dim; }

    // Coordinate d of point i; one bounds test on the flat index.
    T at(std::size_t i, std::size_t d) const {
        const std::size_t flat = i * dim + d;
        check_index(flat, values.size());
        return values[flat];
    }

    // True when row p lies wholly inside `values` (no overflow of p*dim+dim).
    bool row_in_range(std::size_t p) const noexcept {
        return p < point_count();
    }

    // Row p as `dim` contiguous scalars. Unchecked: callers test row_in_range.
    const T* row_ptr(std::size_t p) const noexcept { return values.data() + p * dim; }

    std::span<const T> row(std::size_t p) const {
        check_index(p, point_count());
        return {row_ptr(p), dim};
    }

    // Appends whole rows; the new rows are numbered from the old point count.
    void push_rows(std::span<const T> more) {
        if (more.size() % dim != 0) {
            internal_failure("OwnedRows::push_rows length " + std::to_string(more.size()) +
                             " is not a multiple of dim " + std::to_string(dim));
        }
        values.insert(values.end(), more.begin(), more.end());
    }
};

// Where the row of `vind` position i, the point p = vind[i], lies:
// a static tree keeps its rows in `vind` order, so a leaf's rows are read
// sequentially; the forest's sub-trees share one store in point order.
struct RowsInLeafOrder {
    static std::size_t row_of(std::size_t position, PointIndex) noexcept { return position; }
};
struct RowsByPointIndex {
    static std::size_t row_of(std::size_t, PointIndex p) noexcept { return p; }
};

}  // namespace quarrow
