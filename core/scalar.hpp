// The two scalar types and the point index.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "failure.hpp"

namespace quarrow {

template <class T>
concept Scalar = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Row number of a point in its dataset.
using PointIndex = std::uint32_t;
inline constexpr PointIndex MAX_POINT_INDEX = 0xFFFFFFFFu;

// Start bound of a k-nearest search: the largest finite value, not +inf, so a
// point at infinite distance is never taken.
template <Scalar T>
constexpr T largest_finite() {
    return std::numeric_limits<T>::max();
}

// A dataset index held as a 64-bit size, as a point index. Values past
// 4294967295 are an internal failure, never a wrap.
inline PointIndex to_point_index(std::uint64_t i) {
    if (i > MAX_POINT_INDEX) [[unlikely]] {
        internal_failure("point index " + std::to_string(i) + " exceeds u32::MAX");
    }
    return static_cast<PointIndex>(i);
}

}  // namespace quarrow
