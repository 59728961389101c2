// Morton keys and the row order of a query batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "batch_order.hpp"

namespace q = quarrow;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

template <class T>
std::vector<q::MortonKey> keys_of(const std::vector<T>& values, std::size_t dim) {
    std::vector<q::MortonKey> keys(values.size() / dim);
    q::morton_keys<T>(values, dim, keys);
    return keys;
}

}  // namespace

TEST(MortonKeys, InterleaveColumnsHighestBitFirst) {
    // 2-D: 8 bits a column, column 0 on the even key bits. 0.75 is cell 192.
    const std::vector<double> corners{0, 0, 1, 1, 1, 0, 0, 1, 0.75, 0};
    EXPECT_EQ(keys_of(corners, 2), (std::vector<q::MortonKey>{0, 0xFFFF, 0x5555, 0xAAAA, 0x5000}));
    EXPECT_EQ(q::morton_order<double>(corners, 2), (std::vector<std::uint32_t>{0, 4, 2, 3, 1}));
}

TEST(MortonKeys, NonFiniteValuesTakeTheEndCells) {
    // 1-D: 16 bits over the finite range [0, 1]; the top edge is clamped.
    const std::vector<double> values{0.5, NaN, INF, -INF, 0, 1};
    EXPECT_EQ(keys_of(values, 1), (std::vector<q::MortonKey>{0x8000, 0, 0xFFFF, 0, 0, 0xFFFF}));
    EXPECT_EQ(q::morton_order<double>(values, 1), (std::vector<std::uint32_t>{1, 3, 4, 0, 2, 5}));
    const std::vector<float> narrow{0.5f, std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(), 0, 1};
    EXPECT_EQ(keys_of(narrow, 1), (std::vector<q::MortonKey>{0x8000, 0, 0xFFFF, 0, 0xFFFF}));
}

TEST(MortonKeys, ColumnsWithoutAFiniteRangeAreCellZero) {
    // Column 0 all equal, column 1 without finite values, column 2 spanning
    // more than the largest double: only column 3 (key bits 3, 7, 11, 15) counts.
    const double big = std::numeric_limits<double>::max();
    const std::vector<double> rows{
        7, NaN, -big, 0,  //
        7, INF, big,  1,  //
        7, NaN, 0,    0.5,
    };
    EXPECT_EQ(keys_of(rows, 4), (std::vector<q::MortonKey>{0, 0x8888, 0x8000}));
    // Every row of an all-equal or all-NaN batch ties: input order.
    EXPECT_EQ(q::morton_order<double>(std::vector<double>(10, 3.0), 2),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(q::morton_order<double>(std::vector<double>(6, NaN), 3),
              (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(q::morton_order<double>(std::vector<double>{}, 3).empty());
}

class MortonOrderByDim : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MortonOrderByDim, IsAPermutationSortedStablyByKey) {
    const std::size_t dim = GetParam();
    std::mt19937_64 gen(dim);
    std::uniform_int_distribution<int> coarse(0, 3);  // many equal keys
    std::vector<float> values(3000 * dim);
    for (float& v : values) v = static_cast<float>(coarse(gen)) * 0.25f;
    const std::vector<q::MortonKey> keys = keys_of(values, dim);
    const std::vector<std::uint32_t> order = q::morton_order<float>(values, dim);
    ASSERT_EQ(order.size(), keys.size());
    std::vector<std::uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    for (std::size_t p = 1; p < order.size(); ++p) {
        const auto before = keys[order[p - 1]];
        const auto after = keys[order[p]];
        ASSERT_TRUE(before < after || (before == after && order[p - 1] < order[p])) << p;
    }
    // Only the first 16 columns take part.
    if (dim > q::MORTON_KEY_BITS) {
        for (std::size_t i = 0; i < keys.size(); ++i) values[i * dim + dim - 1] = 9.0f;
        EXPECT_EQ(keys_of(values, dim), keys);
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, MortonOrderByDim, ::testing::Values(1, 2, 3, 5, 8, 16, 17, 40));
