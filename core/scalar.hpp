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

// Nearest float32 to a float64 (ties to even); magnitudes beyond the float32
// range become infinities, NaN stays NaN. Written out so that the overflow
// cases are defined behaviour.
inline float narrow_to_float(double value) noexcept {
    constexpr double max_f = 3.4028234663852886e38;
    // Halfway between the largest float and 2^128: from here on, round to inf.
    constexpr double overflow_edge = 3.4028235677973366e38;
    if (value >= overflow_edge) return std::numeric_limits<float>::infinity();
    if (value <= -overflow_edge) return -std::numeric_limits<float>::infinity();
    if (value > max_f) return static_cast<float>(max_f);
    if (value < -max_f) return static_cast<float>(-max_f);
    return static_cast<float>(value);
}

// A float64 in the scalar type T.
template <Scalar T>
inline T to_scalar(double value) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return narrow_to_float(value);
    } else {
        return value;
    }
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
