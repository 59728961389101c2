// A spatially coherent order for a batch of query rows: row numbers sorted by
// a Morton (Z-order) key of their coordinates, quantised over the batch's own
// bounding box. Rows searched one after another in this order walk mostly the
// same tree nodes, which are then still in the cache.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "scalar.hpp"

namespace quarrow {

// Bits of a key. A 16-bit key splits a batch into 65536 cells, enough to
// place consecutive rows within a leaf or two of each other; finer keys did
// not search any faster.
using MortonKey = std::uint16_t;
inline constexpr std::size_t MORTON_KEY_BITS = 16;

// Row counts up to this have a row number of 32 bits.
inline constexpr std::size_t MAX_ORDERED_ROWS = std::numeric_limits<std::uint32_t>::max();

// Writes the Morton key of each of the keys.size() rows of `values` (row-major,
// `dim` > 0 columns) to `keys`. The first min(dim, 16) columns take part, each
// quantised to max(1, 16 / dim) bits over the range of its finite values in
// the batch; the key interleaves their bits, the highest first. NaN and -inf
// fall in a column's lowest cell, +inf in its highest; a column without two
// distinct finite values, or whose range overflows, puts every row in cell 0.
template <Scalar T>
void morton_keys(std::span<const T> values, std::size_t dim, std::span<MortonKey> keys) {
    const std::size_t m = keys.size();
    const std::size_t used = dim < MORTON_KEY_BITS ? dim : MORTON_KEY_BITS;
    const std::size_t bits = MORTON_KEY_BITS / used;
    const double cells = static_cast<double>(std::size_t{1} << bits);
    std::array<double, MORTON_KEY_BITS> low;
    std::array<double, MORTON_KEY_BITS> high;
    low.fill(std::numeric_limits<double>::infinity());
    high.fill(-std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t d = 0; d < used; ++d) {
            const double v = values[i * dim + d];
            if (std::isfinite(v)) {
                low[d] = v < low[d] ? v : low[d];
                high[d] = v > high[d] ? v : high[d];
            }
        }
    }
    std::array<double, MORTON_KEY_BITS> scale;
    for (std::size_t d = 0; d < used; ++d) {
        const double range = high[d] - low[d];
        scale[d] = range > 0.0 && std::isfinite(range) ? cells / range : 0.0;
    }
    // spread[b]: the bits of the byte b, `used` positions apart.
    std::array<std::uint32_t, 256> spread{};
    for (std::size_t b = 0; b < 256; ++b) {
        for (std::size_t j = 0; j < 8 && j * used < MORTON_KEY_BITS; ++j) {
            spread[b] |= static_cast<std::uint32_t>((b >> j) & 1u) << (j * used);
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t key = 0;
        for (std::size_t d = 0; d < used; ++d) {
            // NaN, from the value or from inf * 0, fails t >= 0.
            const double t = (static_cast<double>(values[i * dim + d]) - low[d]) * scale[d];
            const std::uint32_t cell = !(t >= 0.0)    ? 0u
                                       : t >= cells   ? static_cast<std::uint32_t>(cells) - 1u
                                                      : static_cast<std::uint32_t>(t);
            key |= spread[cell & 0xFFu] << d;
            if (bits > 8) key |= spread[cell >> 8] << (8 * used + d);
        }
        keys[i] = static_cast<MortonKey>(key);
    }
}

// Row numbers 0, 1, ..., keys.size() - 1 sorted by their keys, equal keys in
// row order (one counting-sort pass). keys.size() must not exceed
// MAX_ORDERED_ROWS. May throw std::bad_alloc.
inline std::vector<std::uint32_t> rows_by_key(std::span<const MortonKey> keys) {
    std::vector<std::uint32_t> next(std::size_t{1} << MORTON_KEY_BITS);
    for (const MortonKey key : keys) ++next[key];
    std::uint32_t start = 0;
    for (std::uint32_t& slot : next) {
        const std::uint32_t count = slot;
        slot = start;
        start += count;
    }
    std::vector<std::uint32_t> rows(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) rows[next[keys[i]]++] = static_cast<std::uint32_t>(i);
    return rows;
}

// Row numbers of the rows of `values` (row-major, `dim` > 0 columns, at most
// MAX_ORDERED_ROWS rows) in the order of their Morton keys, equal keys in row
// order. May throw std::bad_alloc.
template <Scalar T>
std::vector<std::uint32_t> morton_order(std::span<const T> values, std::size_t dim) {
    std::vector<MortonKey> keys(values.size() / dim);
    morton_keys<T>(values, dim, keys);
    return rows_by_key(keys);
}

}  // namespace quarrow
