// Processor feature detection and the vector distance kernels.
//
// The library is built for the baseline x86-64 processor. AVX2, FMA and
// AVX-512F instructions appear only inside the functions below that carry a
// target attribute, and those run only when cpu_features() reports the
// features (the kernel policies in metric.hpp test the word first).
#include "metric.hpp"

#include <atomic>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#define QUARROW_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quarrow {

// ---- feature word -------------------------------------------------------------

namespace {

// Set in every cached word, so 0 means "not detected yet".
constexpr std::uint32_t FEATURES_KNOWN = 1u << 31;

// Written only by detection (always the same value) and by the test hooks;
// racing first readers may both detect, which is harmless.
std::atomic<std::uint32_t> cached_features{0};

#ifdef QUARROW_X86
// XCR0 bits the OS sets when it saves the register state on context switch.
constexpr std::uint64_t XCR0_SSE_AVX = 0x6;     // XMM, YMM upper halves
constexpr std::uint64_t XCR0_AVX512 = 0xE0;     // opmask, ZMM upper halves, ZMM16-31

std::uint64_t read_xcr0() noexcept {
    // Encoded by hand so that no target attribute (xsave) is needed.
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

std::uint32_t detect_features() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    // Every feature here needs the AVX register state enabled by the OS.
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return 0;
    const std::uint64_t xcr0 = read_xcr0();
    if ((xcr0 & XCR0_SSE_AVX) != XCR0_SSE_AVX) return 0;

    std::uint32_t features = 0;
    if (ecx & bit_FMA) features |= CPU_FMA;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (ebx & bit_AVX2) features |= CPU_AVX2;
        if ((ebx & bit_AVX512F) && (xcr0 & XCR0_AVX512) == XCR0_AVX512) features |= CPU_AVX512F;
    }
    return features;
}
#else
std::uint32_t detect_features() noexcept { return 0; }
#endif

}  // namespace

std::uint32_t cpu_features() noexcept {
    std::uint32_t word = cached_features.load(std::memory_order_relaxed);
    if (word == 0) [[unlikely]] {
        word = detect_features() | FEATURES_KNOWN;
        cached_features.store(word, std::memory_order_relaxed);
    }
    return word & ~FEATURES_KNOWN;
}

namespace testing {
void override_cpu_features(std::uint32_t features) noexcept {
    cached_features.store((features & ~FEATURES_KNOWN) | FEATURES_KNOWN, std::memory_order_relaxed);
}
void reset_cpu_features() noexcept { cached_features.store(0, std::memory_order_relaxed); }
}  // namespace testing

// ---- kernels -------------------------------------------------------------------

namespace {

// The last n - i squares of the block sum, the last coordinate first.
template <Scalar T>
inline T add_tail_squares(T acc, const T* a, const T* b, std::size_t i, std::size_t n) noexcept {
    for (std::size_t j = n; j > i; --j) acc = acc + square(a[j - 1] - b[j - 1]);
    return acc;
}

}  // namespace

#ifdef QUARROW_X86

// GCC 12's AVX-512 intrinsics fill unused lanes from a self-initialised
// "undefined" vector, which draws false uninitialised-value warnings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// "l2" kernels. Block sums are formed in vector lanes either by adding each
// lane to its neighbour and then to the lane two away, or by horizontal pair
// adds. IEEE addition is commutative, so either way a block's sum is exactly
// ((s0 + s1) + (s2 + s3)); the sums are then added to acc one at a time, in
// block order. That add chain bounds the speed; the vector work runs ahead of
// it, so the kernels aim at few instructions per block (measured: the float64
// AVX2 kernel gains from taking two blocks per step, the float32 one does not).

namespace {

// Squares of 8 differences.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 squares8(const float* a,
                                                                  const float* b) noexcept {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
    return _mm256_mul_ps(d, d);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256d squares4(const double* a,
                                                                   const double* b) noexcept {
    const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(a), _mm256_loadu_pd(b));
    return _mm256_mul_pd(d, d);
}

// Block sum of 4 floats (baseline SSE).
inline float block_sum4(const float* a, const float* b) noexcept {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
    const __m128 s = _mm_mul_ps(d, d);
    const __m128 t = _mm_add_ps(s, _mm_shuffle_ps(s, s, 0xB1));  // lane 2j: s2j + s2j+1
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));   // t0 + t2
}

// acc plus the two block sums of 8 floats, in order.
[[gnu::target("avx2"), gnu::always_inline]] inline float add_block_sums8(float acc, const float* a,
                                                                        const float* b) noexcept {
    const __m256 s = squares8(a, b);
    const __m256 t = _mm256_add_ps(s, _mm256_permute_ps(s, 0xB1));
    const __m256 u = _mm256_add_ps(t, _mm256_permute_ps(t, 0x4E));  // lanes 0, 4
    acc = acc + _mm_cvtss_f32(_mm256_castps256_ps128(u));
    return acc + _mm_cvtss_f32(_mm256_extractf128_ps(u, 1));
}

// Block sum of 4 doubles.
[[gnu::target("avx2"), gnu::always_inline]] inline double block_sum4(const double* a,
                                                                    const double* b) noexcept {
    const __m256d s = squares4(a, b);
    const __m256d t = _mm256_add_pd(s, _mm256_permute_pd(s, 0x5));  // lane 2j: s2j + s2j+1
    return _mm_cvtsd_f64(_mm_add_sd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1)));
}

}  // namespace

[[gnu::target("avx2")]] float l2_kernel_avx2(const float* a, const float* b, std::size_t n) noexcept {
    float acc = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) acc = add_block_sums8(acc, a + i, b + i);
    if (i + 4 <= n) {
        acc = acc + block_sum4(a + i, b + i);
        i += 4;
    }
    return add_tail_squares(acc, a, b, i, n);
}

[[gnu::target("avx2")]] double l2_kernel_avx2(const double* a, const double* b, std::size_t n) noexcept {
    double acc = 0.0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Pair sums of both blocks, then each block's two pairs: sums of blocks 0, 1.
        const __m256d h = _mm256_hadd_pd(squares4(a + i, b + i), squares4(a + i + 4, b + i + 4));
        const __m128d blocks = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
        acc = acc + _mm_cvtsd_f64(blocks);
        acc = acc + _mm_cvtsd_f64(_mm_unpackhi_pd(blocks, blocks));
    }
    if (i + 4 <= n) {
        acc = acc + block_sum4(a + i, b + i);
        i += 4;
    }
    return add_tail_squares(acc, a, b, i, n);
}

[[gnu::target("avx512f")]] float l2_kernel_avx512(const float* a, const float* b, std::size_t n) noexcept {
    float acc = 0.0f;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        const __m512 s = _mm512_mul_ps(d, d);
        const __m512 t = _mm512_add_ps(s, _mm512_permute_ps(s, 0xB1));
        const __m512 u = _mm512_add_ps(t, _mm512_permute_ps(t, 0x4E));  // lanes 0, 4, 8, 12
        acc = acc + _mm_cvtss_f32(_mm512_castps512_ps128(u));
        acc = acc + _mm_cvtss_f32(_mm512_extractf32x4_ps(u, 1));
        acc = acc + _mm_cvtss_f32(_mm512_extractf32x4_ps(u, 2));
        acc = acc + _mm_cvtss_f32(_mm512_extractf32x4_ps(u, 3));
    }
    if (i + 8 <= n) {
        acc = add_block_sums8(acc, a + i, b + i);
        i += 8;
    }
    if (i + 4 <= n) {
        acc = acc + block_sum4(a + i, b + i);
        i += 4;
    }
    return add_tail_squares(acc, a, b, i, n);
}

[[gnu::target("avx512f")]] double l2_kernel_avx512(const double* a, const double* b,
                                                   std::size_t n) noexcept {
    double acc = 0.0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(a + i), _mm512_loadu_pd(b + i));
        const __m512d s = _mm512_mul_pd(d, d);
        const __m512d t = _mm512_add_pd(s, _mm512_permute_pd(s, 0x55));
        const __m512d u = _mm512_add_pd(t, _mm512_permutex_pd(t, 0x4E));  // lanes 0, 4
        acc = acc + _mm_cvtsd_f64(_mm512_castpd512_pd128(u));
        acc = acc + _mm_cvtsd_f64(_mm256_castpd256_pd128(_mm512_extractf64x4_pd(u, 1)));
    }
    if (i + 4 <= n) {
        acc = acc + block_sum4(a + i, b + i);
        i += 4;
    }
    return add_tail_squares(acc, a, b, i, n);
}

// "l2_fma" kernels: two accumulators A and B of W lanes; pairs of W-blocks go
// to A and B, one more whole block to A. The halves of A + B are then folded
// onto each other down to 2 (double) or 4 (float) lanes. The AVX2 kernels add
// the last n % W coordinates afterwards with scalar fmas; the AVX-512 kernels
// put them, zero-padded, into B before the fold.

namespace {
template <Scalar T>
[[gnu::target("fma")]] T fma_chain(const T* a, const T* b, std::size_t n) noexcept {
    T acc = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const T d = a[i] - b[i];
        if constexpr (std::is_same_v<T, float>) {
            acc = __builtin_fmaf(d, d, acc);
        } else {
            acc = __builtin_fma(d, d, acc);
        }
    }
    return acc;
}
}  // namespace

float l2_fma_chain_fma(const float* a, const float* b, std::size_t n) noexcept {
    return fma_chain(a, b, n);
}

double l2_fma_chain_fma(const double* a, const double* b, std::size_t n) noexcept {
    return fma_chain(a, b, n);
}

[[gnu::target("avx2,fma")]] float l2_fma_kernel_avx2(const float* a, const float* b,
                                                     std::size_t n) noexcept {
    __m256 acc_a = _mm256_setzero_ps();
    __m256 acc_b = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 da = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        acc_a = _mm256_fmadd_ps(da, da, acc_a);
        acc_b = _mm256_fmadd_ps(db, db, acc_b);
    }
    if (i + 8 <= n) {
        const __m256 da = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc_a = _mm256_fmadd_ps(da, da, acc_a);
        i += 8;
    }
    const __m256 s = _mm256_add_ps(acc_a, acc_b);
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 y = _mm_add_ps(x, _mm_movehdup_ps(x));    // y0 = x0 + x1, y2 = x2 + x3
    __m128 total = _mm_add_ss(y, _mm_movehl_ps(y, y));     // y0 + y2
    for (; i < n; ++i) {
        const __m128 d = _mm_set_ss(a[i] - b[i]);
        total = _mm_fmadd_ss(d, d, total);
    }
    return _mm_cvtss_f32(total);
}

[[gnu::target("avx2,fma")]] double l2_fma_kernel_avx2(const double* a, const double* b,
                                                      std::size_t n) noexcept {
    __m256d acc_a = _mm256_setzero_pd();
    __m256d acc_b = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d da = _mm256_sub_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
        const __m256d db = _mm256_sub_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4));
        acc_a = _mm256_fmadd_pd(da, da, acc_a);
        acc_b = _mm256_fmadd_pd(db, db, acc_b);
    }
    if (i + 4 <= n) {
        const __m256d da = _mm256_sub_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
        acc_a = _mm256_fmadd_pd(da, da, acc_a);
        i += 4;
    }
    const __m256d s = _mm256_add_pd(acc_a, acc_b);
    const __m128d x = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    __m128d total = _mm_add_sd(x, _mm_unpackhi_pd(x, x));  // x0 + x1
    for (; i < n; ++i) {
        const __m128d d = _mm_set_sd(a[i] - b[i]);
        total = _mm_fmadd_sd(d, d, total);
    }
    return _mm_cvtsd_f64(total);
}

[[gnu::target("avx512f")]] float l2_fma_kernel_avx512(const float* a, const float* b,
                                                      std::size_t n) noexcept {
    __m512 acc_a = _mm512_setzero_ps();
    __m512 acc_b = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 da = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        const __m512 db = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
        acc_a = _mm512_fmadd_ps(da, da, acc_a);
        acc_b = _mm512_fmadd_ps(db, db, acc_b);
    }
    if (i + 16 <= n) {
        const __m512 da = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        acc_a = _mm512_fmadd_ps(da, da, acc_a);
        i += 16;
    }
    if (i < n) {
        // Masked loads read nothing past n; the zero lanes add +0.
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 e = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i));
        acc_b = _mm512_fmadd_ps(e, e, acc_b);
    }
    const __m512 s = _mm512_add_ps(acc_a, acc_b);
    const __m256 s_hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1));
    const __m256 u = _mm256_add_ps(_mm512_castps512_ps256(s), s_hi);                 // U_j, j < 8
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1));  // T_j, j < 4
    const __m128 y = _mm_add_ps(t, _mm_movehdup_ps(t));
    return _mm_cvtss_f32(_mm_add_ss(y, _mm_movehl_ps(y, y)));  // (T0 + T1) + (T2 + T3)
}

[[gnu::target("avx512f")]] double l2_fma_kernel_avx512(const double* a, const double* b,
                                                       std::size_t n) noexcept {
    __m512d acc_a = _mm512_setzero_pd();
    __m512d acc_b = _mm512_setzero_pd();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512d da = _mm512_sub_pd(_mm512_loadu_pd(a + i), _mm512_loadu_pd(b + i));
        const __m512d db = _mm512_sub_pd(_mm512_loadu_pd(a + i + 8), _mm512_loadu_pd(b + i + 8));
        acc_a = _mm512_fmadd_pd(da, da, acc_a);
        acc_b = _mm512_fmadd_pd(db, db, acc_b);
    }
    if (i + 8 <= n) {
        const __m512d da = _mm512_sub_pd(_mm512_loadu_pd(a + i), _mm512_loadu_pd(b + i));
        acc_a = _mm512_fmadd_pd(da, da, acc_a);
        i += 8;
    }
    if (i < n) {
        const auto mask = static_cast<__mmask8>((1u << (n - i)) - 1u);
        const __m512d e = _mm512_sub_pd(_mm512_maskz_loadu_pd(mask, a + i), _mm512_maskz_loadu_pd(mask, b + i));
        acc_b = _mm512_fmadd_pd(e, e, acc_b);
    }
    const __m512d s = _mm512_add_pd(acc_a, acc_b);
    const __m256d x = _mm256_add_pd(_mm512_castpd512_pd256(s), _mm512_extractf64x4_pd(s, 1));
    const __m128d y = _mm_add_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
    return _mm_cvtsd_f64(_mm_add_sd(y, _mm_unpackhi_pd(y, y)));  // y0 + y1
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else  // not x86: the feature word is always 0, so these are never chosen.

float l2_kernel_avx2(const float* a, const float* b, std::size_t n) noexcept { return l2_portable(a, b, n); }
double l2_kernel_avx2(const double* a, const double* b, std::size_t n) noexcept { return l2_portable(a, b, n); }
float l2_kernel_avx512(const float* a, const float* b, std::size_t n) noexcept { return l2_portable(a, b, n); }
double l2_kernel_avx512(const double* a, const double* b, std::size_t n) noexcept { return l2_portable(a, b, n); }
float l2_fma_kernel_avx2(const float* a, const float* b, std::size_t n) noexcept { return l2_fma_portable(a, b, n); }
double l2_fma_kernel_avx2(const double* a, const double* b, std::size_t n) noexcept { return l2_fma_portable(a, b, n); }
float l2_fma_kernel_avx512(const float* a, const float* b, std::size_t n) noexcept { return l2_fma_portable(a, b, n); }
double l2_fma_kernel_avx512(const double* a, const double* b, std::size_t n) noexcept { return l2_fma_portable(a, b, n); }

#endif

}  // namespace quarrow
