// Distance kernels: every compiled path against plain scalar references.
//
// "l2" and "l1" must give the block sum bit for bit on every path; "l2_fma"
// must give the grouping of the path it takes. The data spans many magnitudes
// so that different groupings of one sum round differently (checked below).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "support.hpp"
#include "metric.hpp"

namespace quarrow {
namespace {

// ---- helpers --------------------------------------------------------------------

template <Scalar T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// Equal bits; any two NaNs count as equal (payloads are not part of the contract).
template <Scalar T>
::testing::AssertionResult same_bits(T got, T want) {
    // NaN is tested first because NaNs with different payloads or signs have different bits and
    // would otherwise fail the exact comparison below.
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    // Comparing raw bits also tells +0.0 from -0.0, which the negative-zero L1 test depends on.
    if (std::bit_cast<Bits<T>>(got) == std::bit_cast<Bits<T>>(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << got << " != expected " << want;
}

template <Scalar T>
const char* type_name() {
    // Only the size is checked, so any 8-byte or other non-4-byte scalar is labelled float64.
    return sizeof(T) == 4 ? "float32" : "float64";
}

// Values of both signs over 2^-8 .. 2^8.
template <Scalar T>
std::vector<T> random_values(std::size_t n, std::mt19937_64& gen) {
    // unit draws from [-1, 1), and ldexp scales it by 2^e. For example, 0.75 with exponent -3
    // gives 0.09375. Magnitudes therefore spread across about sixteen binades, enough for
    // different summation orders to round differently.
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-8, 8);
    std::vector<T> v(n);
    // For float the double draw is rounded once by the cast, so float and double samples differ
    // beyond precision.
    for (T& x : v) x = static_cast<T>(std::ldexp(unit(gen), exponent(gen)));
    return v;
}

// POINTS is also used as the first point index past the rows, in the failure tests.
constexpr std::size_t POINTS = 12;

// A query and POINTS stored rows of `dim` coordinates.
template <Scalar T>
struct Sample {
    std::vector<T> q;
    OwnedRows<T> rows;
};

template <Scalar T>
Sample<T> make_sample(std::size_t dim, std::uint64_t seed) {
    // Mixing dim into the seed gives each dimension its own data, while a given (seed, dim) pair
    // always reproduces the same values. For example, seed 1 and dim 3 give 7922.
    std::mt19937_64 gen(seed * 7919 + dim);
    std::vector<T> q = random_values<T>(dim, gen);
    // The query is drawn first, then dim * POINTS row values from the same generator. They are
    // handed over as one flat vector with row width dim.
    return {std::move(q), OwnedRows<T>(random_values<T>(dim * POINTS, gen), dim)};
}

// Every dimension up to 40 (all remainder shapes of every kernel) and a few
// with several main-loop rounds.
std::vector<std::size_t> test_dims() {
    std::vector<std::size_t> dims;
    // 1 through 40 covers every remainder length of the 4-term blocks and of the 4-, 8- and
    // 16-lane vector blocks.
    for (std::size_t d = 1; d <= 40; ++d) dims.push_back(d);
    // These sizes run the paired main loops several times. For example, 129 is four 32-float
    // AVX-512 pairs plus one leftover value.
    for (std::size_t d : {47u, 63u, 64u, 65u, 100u, 129u}) dims.push_back(d);
    return dims;
}

// ---- references -----------------------------------------------------------------

template <Scalar T>
T ref_square(T d) {
    return d * d;
}
template <Scalar T>
T ref_abs(T d) {
    return d < T(0) ? -d : d;
}

// acc = +0; whole blocks of four as ((t0 + t1) + (t2 + t3)), in order; then
// the remaining terms, last coordinate first.
template <Scalar T, class Term>
T reference_block_sum(const T* q, const T* x, std::size_t dim, Term term) {
    // whole is the largest multiple of 4 not above dim. With dim 7, whole is 4 and the remainder
    // indices are visited as 6, 5, 4.
    const std::size_t whole = dim - dim % 4;
    // Starting at +0 means a sum whose terms are all -0.0 comes out as +0.0, because +0 + -0 = +0.
    T acc = T(0);
    for (std::size_t k = 0; k < whole; k += 4) {
        const T pair_lo = term(q[k] - x[k]) + term(q[k + 1] - x[k + 1]);
        const T pair_hi = term(q[k + 2] - x[k + 2]) + term(q[k + 3] - x[k + 3]);
        // Each block is reduced on its own before being added, so the accumulator sees one rounded
        // block total per four coordinates.
        acc = acc + (pair_lo + pair_hi);
    }
    // The tail runs backwards from the last coordinate down to index whole.
    for (std::size_t i = dim; i > whole; --i) acc = acc + term(q[i - 1] - x[i - 1]);
    return acc;
}

template <Scalar T>
T reference_forward_sum(const T* q, const T* x, std::size_t dim) {
    T acc = T(0);
    // Strict left-to-right order with one rounding per addition is the grouping that l2_simple
    // must reproduce.
    for (std::size_t i = 0; i < dim; ++i) acc = acc + ref_square(q[i] - x[i]);
    return acc;
}

enum class FmaPath { Chain, Avx2, Avx512 };

const char* fma_path_name(FmaPath p) {
    switch (p) {
        case FmaPath::Chain: return "chain";
        case FmaPath::Avx2: return "avx2";
        case FmaPath::Avx512: return "avx512";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// Scalar model of each "l2_fma" grouping. The vector kernels: W lanes in two
// accumulators A and B; pairs of W-blocks into A and B, one more block into
// A; AVX-512 puts the zero-padded remainder into B; A + B is folded half onto
// half down to 2 lanes (float64) or 4 lanes (float32); AVX2 then adds the
// remainder with scalar fmas.
template <Scalar T>
T fma_model(const T* q, const T* x, std::size_t n, FmaPath path) {
    auto diff = [&](std::size_t i) { return q[i] - x[i]; };
    if (path == FmaPath::Chain) {
        T acc = T(0);
        // Chain model: one fused multiply-add per coordinate, in index order, so each step rounds
        // once. With no FMA bit set this is still the expected result, so the portable kernel must
        // give the same bits.
        for (std::size_t i = 0; i < n; ++i) acc = std::fma(diff(i), diff(i), acc);
        return acc;
    }
    // w is the lane count of a 32-byte (AVX2) or 64-byte (AVX-512) register: 8 or 16 for float, 4
    // or 8 for double.
    const std::size_t w = (path == FmaPath::Avx2 ? 32 : 64) / sizeof(T);
    std::vector<T> a(w, T(0)), b(w, T(0));
    std::size_t i = 0;
    // Consecutive W-blocks alternate between A and B. For example, float AVX2 with n = 27 handles
    // 0..15 here, block 16..23 goes to A below, and 24..26 are left for the scalar tail.
    for (; i + 2 * w <= n; i += 2 * w) {
        for (std::size_t j = 0; j < w; ++j) {
            a[j] = std::fma(diff(i + j), diff(i + j), a[j]);
            b[j] = std::fma(diff(i + w + j), diff(i + w + j), b[j]);
        }
    }
    if (i + w <= n) {
        for (std::size_t j = 0; j < w; ++j) a[j] = std::fma(diff(i + j), diff(i + j), a[j]);
        i += w;
    }
    // AVX-512 loads the short remainder with zeros in the missing lanes. Each padded lane adds
    // fma(0, 0, b) = +0, which leaves b unchanged. Setting i = n leaves nothing for the scalar
    // tail.
    if (path == FmaPath::Avx512 && i < n) {
        for (std::size_t j = 0; j < w; ++j) {
            const T e = i + j < n ? diff(i + j) : T(0);
            b[j] = std::fma(e, e, b[j]);
        }
        i = n;
    }
    std::vector<T> s(w);
    for (std::size_t j = 0; j < w; ++j) s[j] = a[j] + b[j];
    const std::size_t last = sizeof(T) == 8 ? 2 : 4;
    // Halves are added pairwise until last lanes remain. For float AVX-512 (w = 16), lanes 8..15
    // are added into 0..7, then 4..7 into 0..3, and the loop stops at width 4. For double AVX2 (w
    // = 4) there is a single fold to 2.
    for (std::size_t width = w; width > last; width /= 2) {
        for (std::size_t j = 0; j < width / 2; ++j) s[j] = s[j] + s[j + width / 2];
    }
    T total = sizeof(T) == 8 ? s[0] + s[1] : (s[0] + s[1]) + (s[2] + s[3]);
    // Only AVX2 reaches here with i < n. Its leftover values (fewer than w) are chained onto the
    // folded total in order.
    for (; i < n; ++i) total = std::fma(diff(i), diff(i), total);
    return total;
}

// AVX-512 needs only the AVX512F bit and dim ≥ 32. The AVX2 path needs both AVX2 and FMA and dim ≥
// 8. Anything else is the chain.
FmaPath expected_fma_path(std::uint32_t features, std::size_t dim) {
    if (dim >= 32 && (features & CPU_AVX512F)) return FmaPath::Avx512;
    if (dim >= 8 && (features & CPU_AVX2) && (features & CPU_FMA)) return FmaPath::Avx2;
    return FmaPath::Chain;
}

// ---- feature sets ---------------------------------------------------------------

struct FeatureSet {
    // Used as the test-name suffix and in skip messages.
    const char* name;
    // Exactly this word is forced as the feature set during the test.
    std::uint32_t bits;
};

// "Avx2" without FMA checks that l2 vectorises while l2_fma does not. "Avx512Only" checks the
// AVX-512 paths with no AVX2 below them.
const FeatureSet FEATURE_SETS[] = {
    {"Portable", 0},
    {"Avx2", CPU_AVX2},
    {"Avx2Fma", CPU_AVX2 | CPU_FMA},
    {"Avx512Only", CPU_AVX512F},
    {"Avx512", CPU_AVX2 | CPU_FMA | CPU_AVX512F},
};

// Lets gtest print the parameter by name instead of as raw bytes.
void PrintTo(const FeatureSet& f, std::ostream* os) { *os << f.name; }

// Forces one feature set for the test; skips when the processor lacks it.
class MetricPaths : public ::testing::TestWithParam<FeatureSet> {
protected:
    void SetUp() override {
        // Resetting before reading cpu_features makes the check below see the processor's real
        // features, not an override left from another test.
        testing::reset_cpu_features();
        const std::uint32_t want = GetParam().bits;
        // A set is skipped if any of its bits is missing. "Portable" (0) never skips.
        if ((cpu_features() & want) != want) GTEST_SKIP() << "processor lacks " << GetParam().name;
        // Forcing the word hides every feature outside want, so higher paths the processor has are
        // not taken.
        testing::override_cpu_features(want);
    }
    // Restores detection so later suites see the real features.
    void TearDown() override { testing::reset_cpu_features(); }
    std::uint32_t features() const { return GetParam().bits; }
};

// The generated test name is the set's name, which must contain only letters, digits and
// underscores for gtest.
INSTANTIATE_TEST_SUITE_P(Features, MetricPaths, ::testing::ValuesIn(FEATURE_SETS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every path against the references ------------------------------------------

template <Scalar T>
void check_sums(std::uint32_t features) {
    for (std::size_t dim : test_dims()) {
        // Seed 1 is the same data that GroupingsAreDistinguishable shows to separate the
        // groupings, so an exact match here identifies the grouping used.
        const Sample<T> s = make_sample<T>(dim, 1);
        const std::span<const T> q(s.q);
        const FmaPath fma_path = expected_fma_path(features, dim);
        for (std::size_t p = 0; p < POINTS; ++p) {
            SCOPED_TRACE(::testing::Message() << type_name<T>() << " dim " << dim << " point " << p);
            const T* x = s.rows.row_ptr(p);
            // The same block-sum reference applies under every feature set, so the portable, AVX2
            // and AVX-512 l2 paths must all group identically.
            ASSERT_TRUE(same_bits(l2_distance(q, s.rows, p, dim),
                                  reference_block_sum(s.q.data(), x, dim, ref_square<T>)));
            ASSERT_TRUE(same_bits(l1_distance(q, s.rows, p, dim),
                                  reference_block_sum(s.q.data(), x, dim, ref_abs<T>)));
            ASSERT_TRUE(same_bits(l2_simple_distance(q, s.rows, p, dim),
                                  reference_forward_sum(s.q.data(), x, dim)));
            // Unlike l2, the l2_fma result depends on the path chosen for this feature word and
            // dimension.
            ASSERT_TRUE(same_bits(l2_fma_distance(q, s.rows, p, dim),
                                  fma_model(s.q.data(), x, dim, fma_path)))
                << "l2_fma path " << fma_path_name(fma_path);
        }
    }
}

TEST_P(MetricPaths, DistancesMatchReferences) {
    check_sums<float>(features());
    check_sums<double>(features());
}

// Which kernel each kind chooses for a row.
enum class Chosen { Portable, FmaChain, Avx2, Avx512 };

template <Scalar T, class Metric>
Chosen chosen_kernel(std::size_t dim) {
    // with_kernel calls the lambda with a kernel value, and only its type is inspected. Any type
    // not listed counts as Portable.
    return Metric::template with_kernel<T>(dim, [](auto kernel) {
        using K = decltype(kernel);
        if constexpr (std::is_same_v<K, L2Avx512<T>> || std::is_same_v<K, L2FmaAvx512<T>>) {
            return Chosen::Avx512;
        } else if constexpr (std::is_same_v<K, L2Avx2<T>> || std::is_same_v<K, L2FmaAvx2<T>>) {
            return Chosen::Avx2;
        } else if constexpr (std::is_same_v<K, L2FmaChain<T>>) {
            return Chosen::FmaChain;
        } else {
            return Chosen::Portable;
        }
    });
}

TEST_P(MetricPaths, KernelChoiceFollowsDimensionAndFeatures) {
    const std::uint32_t f = features();
    // These dimensions sit on both sides of the 8 and 32 thresholds.
    for (std::size_t dim : {1u, 7u, 8u, 31u, 32u, 40u}) {
        SCOPED_TRACE(::testing::Message() << "dim " << dim);
        // Plain L2 needs only AVX2 for its 8-wide path, with no FMA. With the "Avx2" set at dim 8,
        // l2 picks Avx2 while l2_fma picks Portable.
        const Chosen l2 = dim >= 32 && (f & CPU_AVX512F) ? Chosen::Avx512
                          : dim >= 8 && (f & CPU_AVX2)   ? Chosen::Avx2
                                                         : Chosen::Portable;
        const FmaPath fp = expected_fma_path(f, dim);
        // FmaChain is chosen when the FMA bit is present but no vector path applies, for example
        // "Avx2Fma" at dim 7. "Avx512Only" at dim 8 has no FMA bit, so it gets Portable.
        const Chosen fma = fp == FmaPath::Avx512 ? Chosen::Avx512
                           : fp == FmaPath::Avx2 ? Chosen::Avx2
                           : (f & CPU_FMA)       ? Chosen::FmaChain
                                                 : Chosen::Portable;
        EXPECT_EQ((chosen_kernel<float, L2>(dim)), l2);
        EXPECT_EQ((chosen_kernel<double, L2>(dim)), l2);
        EXPECT_EQ((chosen_kernel<float, L2Fma>(dim)), fma);
        EXPECT_EQ((chosen_kernel<double, L2Fma>(dim)), fma);
        // L1 and L2Simple never vectorise, at any dimension or feature set.
        EXPECT_EQ((chosen_kernel<float, L1>(dim)), Chosen::Portable);
        EXPECT_EQ((chosen_kernel<float, L2Simple>(dim)), Chosen::Portable);
    }
}

// s = (1, 0, 2^-24, 2^-24, 0, ...): the block sum keeps 1 + 2^-23, the forward
// loop loses each half-ulp to round-to-even.
TEST_P(MetricPaths, L2AndL2SimpleDifferInLastBit) {
    for (std::size_t dim : {4u, 8u, 12u, 16u, 32u, 40u}) {
        SCOPED_TRACE(::testing::Message() << "dim " << dim);
        // All rows are zero, so each difference is the query coordinate itself.
        std::vector<float> q(dim, 0.0f);
        q[0] = 1.0f;
        // Both squares are 2^-24 and fall in the first block, where (2^-24 + 2^-24) is exact and
        // lifts 1 to 1 + 2^-23. Every dimension here is a multiple of 4, and the remaining zero
        // terms change nothing.
        q[2] = q[3] = std::ldexp(1.0f, -12);
        const OwnedRows<float> rows(std::vector<float>(dim, 0.0f), dim);
        const std::span<const float> qs(q);
        EXPECT_TRUE(same_bits(l2_distance(qs, rows, 0, dim), std::nextafter(1.0f, 2.0f)));
        EXPECT_TRUE(same_bits(l2_simple_distance(qs, rows, 0, dim), 1.0f));
    }
}

// One coordinate replaced by (q, x); the result must be NaN or +inf.
struct SpecialCase {
    // Names the case in the trace.
    const char* name;
    double q;
    double x;
    // true expects NaN from every kind; false expects exactly +inf.
    bool nan;
};

// Case values are doubles and are cast to T for each type.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();

// inf - inf and -inf - -inf give NaN differences. Infinite differences square, or take absolute
// value, to +inf.
const SpecialCase SPECIAL_CASES[] = {
    {"nan query", QNAN, 1.0, true},
    {"nan point", 1.0, QNAN, true},
    {"inf minus finite", INF, 1.0, false},
    {"finite minus inf", 1.0, INF, false},
    {"-inf minus finite", -INF, 1.0, false},
    {"inf minus inf", INF, INF, true},
    {"-inf minus -inf", -INF, -INF, true},
    {"overflowing difference", 0.0, 0.0, false},  // filled with max and -max below
};

template <Scalar T>
void check_special_values() {
    for (const SpecialCase& c : SPECIAL_CASES) {
        for (std::size_t dim : {3u, 8u, 17u, 33u, 40u}) {
            // First, middle and last positions put the special coordinate in a whole block or in
            // the reversed tail. For dim 3 all three positions are in the tail, since whole is 0.
            for (std::size_t pos : {std::size_t{0}, dim / 2, dim - 1}) {
                SCOPED_TRACE(::testing::Message() << type_name<T>() << " " << c.name << " dim " << dim
                                                  << " at " << pos);
                // A fresh sample each time keeps an earlier replacement from leaking into this
                // case.
                Sample<T> s = make_sample<T>(dim, 2);
                // The (0, 0) pair marks the overflow case. max - (-max) overflows to +inf in T.
                const bool overflow = c.q == 0.0 && c.x == 0.0;
                s.q[pos] = overflow ? std::numeric_limits<T>::max() : static_cast<T>(c.q);
                // This writes point 0's coordinate pos, relying on row 0 being the first dim
                // entries of values.
                s.rows.values[pos] = overflow ? -std::numeric_limits<T>::max() : static_cast<T>(c.x);
                const std::span<const T> q(s.q);
                const T results[] = {l2_distance(q, s.rows, 0, dim), l1_distance(q, s.rows, 0, dim),
                                     l2_simple_distance(q, s.rows, 0, dim),
                                     l2_fma_distance(q, s.rows, 0, dim)};
                // All four kinds must agree, because adding finite terms leaves +inf at +inf and
                // NaN propagates.
                for (T r : results) {
                    if (c.nan) {
                        EXPECT_TRUE(std::isnan(r)) << r;
                    } else {
                        EXPECT_EQ(r, std::numeric_limits<T>::infinity());
                    }
                }
            }
        }
    }
}

TEST_P(MetricPaths, NanAndInfinity) {
    check_special_values<float>();
    check_special_values<double>();
}

// Query and rows longer than dim, the extra coordinates NaN: only the first
// dim take part, on the fast paths as well.
template <Scalar T>
void check_longer_inputs() {
    // Each padded vector gets three trailing NaNs. If any were read, the result would turn NaN.
    constexpr std::size_t EXTRA = 3;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (std::size_t dim : {3u, 7u, 8u, 16u, 31u, 32u, 33u, 40u}) {
        const Sample<T> s = make_sample<T>(dim, 3);
        std::vector<T> long_q = s.q;
        long_q.insert(long_q.end(), EXTRA, nan);
        std::vector<T> wide;
        for (std::size_t p = 0; p < POINTS; ++p) {
            const T* x = s.rows.row_ptr(p);
            wide.insert(wide.end(), x, x + dim);
            wide.insert(wide.end(), EXTRA, nan);
        }
        // The row width becomes dim + EXTRA while distances still use dim coordinates, so the NaNs
        // sit between rows.
        const OwnedRows<T> wide_rows(std::move(wide), dim + EXTRA);
        const std::span<const T> q(s.q), lq(long_q);
        for (std::size_t p = 0; p < POINTS; ++p) {
            SCOPED_TRACE(::testing::Message() << type_name<T>() << " dim " << dim << " point " << p);
            EXPECT_TRUE(same_bits(l2_distance(lq, wide_rows, p, dim), l2_distance(q, s.rows, p, dim)));
            EXPECT_TRUE(same_bits(l1_distance(lq, wide_rows, p, dim), l1_distance(q, s.rows, p, dim)));
            EXPECT_TRUE(same_bits(l2_simple_distance(lq, wide_rows, p, dim),
                                  l2_simple_distance(q, s.rows, p, dim)));
            EXPECT_TRUE(same_bits(l2_fma_distance(lq, wide_rows, p, dim), l2_fma_distance(q, s.rows, p, dim)));
            // same_bits accepts two NaNs as equal, so this separately rules out both sides being
            // NaN.
            EXPECT_FALSE(std::isnan(l2_distance(lq, wide_rows, p, dim)));
        }
    }
}

TEST_P(MetricPaths, LongerQueryIsReadOnlyUpToDim) {
    check_longer_inputs<float>();
    check_longer_inputs<double>();
}

// ---- the kernels called directly --------------------------------------------------

enum class KernelId { L2Avx2, L2Avx512, L2FmaChain, L2FmaAvx2, L2FmaAvx512 };

struct KernelCase {
    const char* name;
    KernelId id;
    std::uint32_t needs;
};

// L2FmaAvx512 needs only AVX512F, matching the selection rule in expected_fma_path.
const KernelCase KERNEL_CASES[] = {
    {"L2Avx2", KernelId::L2Avx2, CPU_AVX2},
    {"L2Avx512", KernelId::L2Avx512, CPU_AVX512F},
    {"L2FmaChain", KernelId::L2FmaChain, CPU_FMA},
    {"L2FmaAvx2", KernelId::L2FmaAvx2, CPU_AVX2 | CPU_FMA},
    {"L2FmaAvx512", KernelId::L2FmaAvx512, CPU_AVX512F},
};

void PrintTo(const KernelCase& k, std::ostream* os) { *os << k.name; }

template <Scalar T>
T run_kernel(KernelId id, const T* a, const T* b, std::size_t n) {
    switch (id) {
        case KernelId::L2Avx2: return l2_kernel_avx2(a, b, n);
        case KernelId::L2Avx512: return l2_kernel_avx512(a, b, n);
        case KernelId::L2FmaChain: return l2_fma_chain_fma(a, b, n);
        case KernelId::L2FmaAvx2: return l2_fma_kernel_avx2(a, b, n);
        case KernelId::L2FmaAvx512: return l2_fma_kernel_avx512(a, b, n);
    }
    // Reached only for a value outside the enumerators.
    return T(0);
}

template <Scalar T>
T kernel_model(KernelId id, const T* a, const T* b, std::size_t n) {
    switch (id) {
        case KernelId::L2Avx2:
        // Both plain L2 vector kernels must reproduce the scalar block sum exactly.
        case KernelId::L2Avx512: return reference_block_sum(a, b, n, ref_square<T>);
        case KernelId::L2FmaChain: return fma_model(a, b, n, FmaPath::Chain);
        case KernelId::L2FmaAvx2: return fma_model(a, b, n, FmaPath::Avx2);
        case KernelId::L2FmaAvx512: return fma_model(a, b, n, FmaPath::Avx512);
    }
    return T(0);
}

class MetricKernels : public ::testing::TestWithParam<KernelCase> {
protected:
    // No override here: the kernels are called directly, so the test only skips when the processor
    // cannot run them.
    void SetUp() override {
        testing::reset_cpu_features();
        if ((cpu_features() & GetParam().needs) != GetParam().needs) {
            GTEST_SKIP() << "processor lacks the features of " << GetParam().name;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Kernels, MetricKernels, ::testing::ValuesIn(KERNEL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs of exactly n values (plus an offset of one for unaligned starts), so
// that a read past n is a heap overflow under the address sanitizer.
template <Scalar T>
void check_kernel(KernelId id) {
    std::mt19937_64 gen(4);
    for (std::size_t n : test_dims()) {
        // AVX-512 kernels are also run for n from 8 to 31. For float n = 20, the model puts 0..15
        // in A and 16..19, zero-padded, in B.
        if (n < AVX2_MIN_DIM && id != KernelId::L2FmaChain) continue;  // vector kernels need n >= 8
        // Offset 1 moves both starts off the vector's own alignment.
        for (std::size_t offset : {0u, 1u}) {
            for (int trial = 0; trial < 8; ++trial) {
                SCOPED_TRACE(::testing::Message() << type_name<T>() << " n " << n << " offset " << offset
                                                  << " trial " << trial);
                // The generator carries on across sizes, offsets and trials, so each trial gets
                // new data.
                const std::vector<T> a = random_values<T>(n + offset, gen);
                const std::vector<T> b = random_values<T>(n + offset, gen);
                const T* pa = a.data() + offset;
                const T* pb = b.data() + offset;
                ASSERT_TRUE(same_bits(run_kernel(id, pa, pb, n), kernel_model(id, pa, pb, n)));
            }
        }
    }
}

TEST_P(MetricKernels, MatchesModel) {
    check_kernel<float>(GetParam().id);
    check_kernel<double>(GetParam().id);
}

// ---- portable forms, failures and single-coordinate terms --------------------------

// The data must tell the groupings apart, or the tests above could not.
template <Scalar T>
void check_groupings_differ() {
    // Each counter counts points where two groupings give different bits.
    int block_vs_forward = 0, chain_vs_avx2 = 0, chain_vs_avx512 = 0, avx2_vs_avx512 = 0;
    for (std::size_t dim : test_dims()) {
        // Only dimensions of 32 and up are used, where the AVX-512 grouping is the one actually
        // selected.
        if (dim < 32) continue;
        const Sample<T> s = make_sample<T>(dim, 1);
        for (std::size_t p = 0; p < POINTS; ++p) {
            const T* q = s.q.data();
            const T* x = s.rows.row_ptr(p);
            const T chain = fma_model(q, x, dim, FmaPath::Chain);
            const T avx2 = fma_model(q, x, dim, FmaPath::Avx2);
            const T avx512 = fma_model(q, x, dim, FmaPath::Avx512);
            // The bool adds 1 when the block sum and the forward sum differ.
            block_vs_forward += reference_block_sum(q, x, dim, ref_square<T>) != reference_forward_sum(q, x, dim);
            chain_vs_avx2 += chain != avx2;
            chain_vs_avx512 += chain != avx512;
            avx2_vs_avx512 += avx2 != avx512;
        }
    }
    // One differing point is enough. If the count were zero, an exact match above could not tell
    // the groupings apart.
    EXPECT_GT(block_vs_forward, 0);
    EXPECT_GT(chain_vs_avx2, 0);
    EXPECT_GT(chain_vs_avx512, 0);
    EXPECT_GT(avx2_vs_avx512, 0);
}

TEST(MetricData, GroupingsAreDistinguishable) {
    check_groupings_differ<float>();
    check_groupings_differ<double>();
}

template <Scalar T, std::size_t D>
void check_fixed_form() {
    // D is below 4, so the block sum is all tail. For D = 3 it is ((0 + t2) + t1) + t0.
    const Sample<T> s = make_sample<T>(D, 5);
    std::array<T, D> q;
    std::copy(s.q.begin(), s.q.end(), q.begin());
    for (std::size_t p = 0; p < POINTS; ++p) {
        SCOPED_TRACE(::testing::Message() << type_name<T>() << " D " << D << " point " << p);
        const T want = reference_block_sum(s.q.data(), s.rows.row_ptr(p), D, ref_square<T>);
        EXPECT_TRUE(same_bits((l2_distance_fixed<T, D>(q, s.rows, p)), want));
        // The generic form with dim = D must give the same bits as the fixed form.
        EXPECT_TRUE(same_bits(l2_distance(std::span<const T>(s.q), s.rows, p, D), want));
    }
    // Point POINTS is one past the last row.
    EXPECT_THROW((l2_distance_fixed<T, D>(q, s.rows, POINTS)), InternalError);
}

TEST(MetricFixed, FixedFormsEqualBlockSum) {
    check_fixed_form<float, 2>();
    check_fixed_form<float, 3>();
    check_fixed_form<double, 2>();
    check_fixed_form<double, 3>();
}

TEST(MetricL1, NegativeZeroDifferencesSumToPositiveZero) {
    for (std::size_t dim = 1; dim <= 9; ++dim) {
        SCOPED_TRACE(::testing::Message() << "dim " << dim);
        // Each difference is -0.0 - 0.0 = -0.0. same_bits tells zeros apart, so the sum must be
        // +0.0, as the +0 start produces.
        const std::vector<double> q(dim, -0.0);
        const OwnedRows<double> rows(std::vector<double>(dim, 0.0), dim);
        EXPECT_TRUE(same_bits(l1_distance(std::span<const double>(q), rows, 0, dim), 0.0));
    }
}

// Query of length qlen < dim: the checked path stops at the first index read
// out of range, in the order of its sum.
struct ShortQueryCase {
    std::size_t dim;
    std::size_t qlen;
    // Example {7, 5, 6}: block 0..3 reads fine, then the tail reads index 6 first. For {35, 33,
    // 34} the tail starts at 34.
    std::size_t first_bad_block_order;  // l2, l1: blocks, then the remainder from the end
};

// {8, 5, 5} fails inside the block at 5, after reading 4. {1, 0, 0} fails on its only index.
const ShortQueryCase SHORT_QUERY_CASES[] = {
    {1, 0, 0}, {5, 4, 4}, {7, 5, 6}, {8, 5, 5}, {9, 8, 8}, {33, 32, 32}, {35, 30, 30}, {35, 33, 34},
};

// Builds the exact failure text expected from an out-of-range read.
std::string out_of_bounds(std::size_t len, std::size_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index);
}

using quarrow::test::failure_of;

TEST(MetricChecked, ShortQueryStopsAtFirstBadIndex) {
    for (const ShortQueryCase& c : SHORT_QUERY_CASES) {
        SCOPED_TRACE(::testing::Message() << "dim " << c.dim << " query length " << c.qlen);
        const Sample<double> s = make_sample<double>(c.dim, 6);
        // The span covers only the first qlen values of a full-length query, so the out-of-range
        // reads stay in allocated memory.
        const std::span<const double> q(s.q.data(), c.qlen);
        const std::string block = out_of_bounds(c.qlen, c.first_bad_block_order);
        const std::string forward = out_of_bounds(c.qlen, c.qlen);
        EXPECT_EQ(failure_of([&] { l2_distance(q, s.rows, 0, c.dim); }), block);
        EXPECT_EQ(failure_of([&] { l1_distance(q, s.rows, 0, c.dim); }), block);
        // These two kinds read forward from 0 on the checked path, so the first bad index is
        // always qlen.
        EXPECT_EQ(failure_of([&] { l2_simple_distance(q, s.rows, 0, c.dim); }), forward);
        EXPECT_EQ(failure_of([&] { l2_fma_distance(q, s.rows, 0, c.dim); }), forward);
    }
}

TEST(MetricChecked, PointOutsideRowsFails) {
    for (std::size_t dim : {3u, 8u, 33u}) {
        const Sample<float> s = make_sample<float>(dim, 7);
        const std::span<const float> q(s.q);
        // Point POINTS lies past the rows, so every kind fails.
        EXPECT_THROW(l2_distance(q, s.rows, POINTS, dim), InternalError);
        EXPECT_THROW(l1_distance(q, s.rows, POINTS, dim), InternalError);
        EXPECT_THROW(l2_simple_distance(q, s.rows, POINTS, dim), InternalError);
        EXPECT_THROW(l2_fma_distance(q, s.rows, POINTS, dim), InternalError);
        // A dimension past the rows' own falls to the checked reads too.
        std::vector<float> longer = s.q;
        longer.push_back(0.0f);
        // With dim 3, point 11 starts at value 33 and its fourth read is index 36, one past the 36
        // stored values.
        EXPECT_THROW(l2_distance(std::span<const float>(longer), s.rows, POINTS - 1, dim + 1), InternalError);
    }
}

// plane_dist(x): x * x for the l2 kinds, |x| with -0.0 and NaN kept for "l1".
struct PlaneCase {
    // Input coordinate difference.
    double x;
    // Expected result for every L2 kind.
    double square;
    // Expected result for L1.
    double abs;
};

// -0.0 squares to +0.0 but its absolute value stays -0.0. A NaN input is checked only for being
// NaN.
const PlaneCase PLANE_CASES[] = {
    {3.0, 9.0, 3.0}, {-3.0, 9.0, 3.0}, {-0.0, 0.0, -0.0}, {0.5, 0.25, 0.5},
    {-INF, INF, INF}, {QNAN, QNAN, QNAN},
};

template <Scalar T>
void check_plane_dist() {
    for (const PlaneCase& c : PLANE_CASES) {
        SCOPED_TRACE(::testing::Message() << type_name<T>() << " x " << c.x);
        const T x = static_cast<T>(c.x);
        const T sq = static_cast<T>(c.square);
        // Every L2 variant, fixed or not, must share the same single-coordinate square.
        EXPECT_TRUE(same_bits(L2::plane_dist(x), sq));
        EXPECT_TRUE(same_bits(L2Fixed<2>::plane_dist(x), sq));
        EXPECT_TRUE(same_bits(L2Fixed<3>::plane_dist(x), sq));
        EXPECT_TRUE(same_bits(L2Simple::plane_dist(x), sq));
        EXPECT_TRUE(same_bits(L2Fma::plane_dist(x), sq));
        EXPECT_TRUE(same_bits(L1::plane_dist(x), static_cast<T>(c.abs)));
    }
}

TEST(MetricPlaneDist, EachKind) {
    check_plane_dist<float>();
    check_plane_dist<double>();
}

// ---- feature word ---------------------------------------------------------------

TEST(MetricCpu, DetectionOverrideAndReset) {
    // A reset first means detection runs fresh, not inherited from an override.
    testing::reset_cpu_features();
    const std::uint32_t detected = cpu_features();
    // The feature word may hold no bits other than the three known ones.
    EXPECT_EQ(detected & ~(CPU_AVX2 | CPU_FMA | CPU_AVX512F), 0u);
#if defined(__x86_64__) || defined(__i386__)
    // The builtin CPU data must be initialised before __builtin_cpu_supports is queried.
    __builtin_cpu_init();
    EXPECT_EQ((detected & CPU_AVX2) != 0, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ((detected & CPU_FMA) != 0, __builtin_cpu_supports("fma") != 0);
    EXPECT_EQ((detected & CPU_AVX512F) != 0, __builtin_cpu_supports("avx512f") != 0);
#endif
    testing::override_cpu_features(0);
    EXPECT_EQ(cpu_features(), 0u);
    EXPECT_EQ(cpu_features(), 0u);  // an empty set stays forced, not re-detected
    // A partial override hides the other detected bits.
    testing::override_cpu_features(detected & CPU_AVX2);
    EXPECT_EQ(cpu_features(), detected & CPU_AVX2);
    testing::reset_cpu_features();
    // Reset brings back exactly the originally detected word.
    EXPECT_EQ(cpu_features(), detected);
}

}  // namespace
}  // namespace quarrow
