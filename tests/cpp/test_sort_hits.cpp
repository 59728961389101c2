// sort_hits against std::stable_sort on randomized rows: the same order, bit
// for bit, on both sides of the insertion/radix threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "result_set.hpp"

namespace q = quarrow;

namespace {

// Each family selects one branch of draw, stressing a different corner of float ordering: ties,
// signed zeros, subnormals, infinity and negatives.
enum class Values { spread, small_integers, signed_zeros, subnormals, with_infinity, any_sign };

template <class T>
T draw(Values kind, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> small(0, 5);
    const T denorm = std::numeric_limits<T>::denorm_min();
    switch (kind) {
        case Values::spread:  // squared distances of points in a ball, several octaves
            // Draws unit^(2/3) scaled by 2^(k-2) with k in 0..5, so scales run from 1/4 to 8; e.g.
            // unit 0.125 with k 2 gives 0.25.
            return T(std::pow(unit(rng), 2.0 / 3.0) * std::ldexp(1.0, small(rng) - 2));
        case Values::small_integers:
            return T(small(rng));
        case Values::signed_zeros: {
            const int v = small(rng);
            // v 0 gives +0, v 1 gives -0, and 2..5 give 0.5..2, so the two zeros compare equal yet
            // differ in bits.
            return v == 0 ? T(0) : v == 1 ? -T(0) : T(v - 1) * T(0.5);
        }
        case Values::subnormals:
            // The first draw zeroes one value in six; the second picks a multiple of the smallest
            // subnormal from 1 to 6.
            return small(rng) == 0 ? T(0) : denorm * T(small(rng) + 1);
        case Values::with_infinity:
            return small(rng) == 0 ? std::numeric_limits<T>::infinity() : T(unit(rng));
        case Values::any_sign:
            // Multiplying by zero keeps the sign of the first factor, so negative draws yield -0
            // rather than +0.
            return T(unit(rng) * 4 - 2) * T(small(rng) == 0 ? 0 : 1);
    }
    return T(0);
}

template <class T>
void expect_same_order_as_stable_sort(Values kind, std::size_t n, std::uint64_t seed) {
    using Bits = q::detail::DistanceKey<T>;
    std::mt19937_64 rng(seed);
    std::vector<q::Hit<T>> hits(n);
    // Indices i*7 mod (n+3) break input order, e.g. n 5 gives 0, 7, 6, 5, 4, so an index mismatch
    // exposes a reordering.
    for (std::size_t i = 0; i < n; ++i) hits[i] = {q::PointIndex(i * 7 % (n + 3)), draw<T>(kind, rng)};
    std::vector<q::Hit<T>> expected = hits;
    // Comparing only with < leaves equal distances in input order, which is the reference
    // sort_hits must reproduce.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const q::Hit<T>& a, const q::Hit<T>& b) { return a.dist < b.dist; });
    q::sort_hits(hits);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(hits[i].index, expected[i].index) << "position " << i;
        // Comparing bits separates -0 from +0, which == would treat as equal.
        ASSERT_EQ(std::bit_cast<Bits>(hits[i].dist), std::bit_cast<Bits>(expected[i].dist))
            << "position " << i;
    }
}

class SortHits : public testing::TestWithParam<Values> {};

TEST_P(SortHits, SameOrderAsStableSort) {
    std::uint64_t seed = 1;
    // Each size and repetition gets its own seed, shared by the float and double runs.
    for (std::size_t n : {2, 3, 5, 17, 63, 64, 65, 66, 100, 200, 257, 1000, 5000, 65536, 65537, 70000}) {
        for (int rep = 0; rep < 8; ++rep, ++seed) {
            expect_same_order_as_stable_sort<float>(GetParam(), n, seed);
            expect_same_order_as_stable_sort<double>(GetParam(), n, seed);
        }
    }
}

std::string values_name(const testing::TestParamInfo<Values>& info) {
    // Indexed by the enum's value, so entries must stay in declaration order.
    static const char* const NAMES[] = {"spread",     "small_integers", "signed_zeros",
                                        "subnormals", "with_infinity",  "any_sign"};
    return NAMES[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Values, SortHits,
                         testing::Values(Values::spread, Values::small_integers,
                                         Values::signed_zeros, Values::subnormals,
                                         Values::with_infinity, Values::any_sign),
                         values_name);

// A NaN anywhere in a row of two or more fails, on both sides of the threshold.
TEST(SortHitsNaN, IsAnInternalFailure) {
    for (std::size_t n : {2, 64, 65, 300}) {
        // Every other distance is 1.0, so the NaN sits only in the last slot.
        std::vector<q::Hit<double>> hits(n, q::Hit<double>{0, 1.0});
        hits[n - 1].dist = std::nan("");
        try {
            q::sort_hits(hits);
            ADD_FAILURE() << "no failure at n = " << n;
        } catch (const q::InternalError& e) {
            // The message is matched exactly, not just the exception type.
            EXPECT_EQ(std::string(e.what()), "NaN distance in radius results");
        }
    }
}

}  // namespace
