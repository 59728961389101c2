// NumPy intake and result arrays. Only numpy_api.cpp includes NumPy's headers;
// the C API table is taken once per process from NumPy's array-API capsule.
//
// All functions run with the interpreter lock held.
#pragma once

#include "binding.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "scalar.hpp"

namespace quarrow::py {

// `numpy.asarray(obj)` with no other argument: a new reference, or the error
// that numpy raised (PythonError).
Ref as_ndarray(PyObject* obj);

// The number of dimensions of a numpy.ndarray (or subclass instance), else
// ValueError "expected a numpy array".
std::int64_t ndarray_check(PyObject* obj);

// The NumPy dtype name of a scalar type.
template <Scalar T>
constexpr const char* dtype_name() {
    return std::is_same_v<T, float> ? "float32" : "float64";
}

// The owned row-major copy of an array argument.
template <Scalar T>
struct Rows {
    std::vector<T> values;  // row_count * col_count elements
    std::size_t row_count = 0;
    std::size_t col_count = 0;

    std::span<const T> row(std::size_t i) const noexcept {
        return {values.data() + i * col_count, col_count};
    }
};

// Copies a 1-D (one row) or 2-D array of exactly the dtype of T, through any
// strides, in logical row-major order. Errors: ValueError "expected a numpy
// array", ValueError "expected a 1-D or 2-D array, got {}-D", TypeError "array
// dtype does not match the tree's dtype (f32|f64)". Nothing is ever cast.
template <Scalar T>
Rows<T> read_rows(PyObject* obj);

// A new C-ordered array of `shape` over the buffer of `values`, which the
// array takes over without a copy and frees when it is released. The element
// type picks the dtype: uint32, float32 or float64. A read-only array can never
// be made writeable again (its base is no array and no writeable buffer).
template <class E>
Ref owned_array(std::vector<E>&& values, std::span<const std::int64_t> shape, bool writeable);

// A new writeable C-ordered array of `shape` over a buffer that NumPy
// allocates and owns, left unfilled; `data` receives the buffer, which the
// caller fills completely before the array is seen by anyone. Cheaper to make
// and to free than an array over a buffer of ours, and nothing is written
// twice.
template <class E>
Ref new_filled_later(std::span<const std::int64_t> shape, E*& data);

}  // namespace quarrow::py
