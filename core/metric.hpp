// Metrics and distance kernels.
//
// Four metrics: "l2" (squared Euclidean, block sum), "l1" (block sum of
// absolute differences), "l2_simple" (squared Euclidean, plain forward loop)
// and "l2_fma" (squared Euclidean with fused multiply-adds). The l2 kinds give
// squared distances; no square root is taken anywhere.
//
// Bit-exactness: "l2" and "l1" give the same bits on every processor and every
// kernel path (all of them form the block sum below exactly). "l2_fma" groups
// its additions by the path it takes, so its last bits may differ between
// machines.
//
// Block sum of terms t_i over dim coordinates: acc = +0.0; for each whole block
// of four, acc = acc + ((t0 + t1) + (t2 + t3)); then the dim % 4 remaining
// terms one at a time, the last coordinate first.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data_source.hpp"
#include "failure.hpp"
#include "scalar.hpp"

namespace quarrow {

// ---- processor features -------------------------------------------------

enum CpuFeature : std::uint32_t {
    CPU_AVX2 = 1u << 0,
    CPU_FMA = 1u << 1,
    CPU_AVX512F = 1u << 2,
};

// The feature word, detected once per process on first use and cached.
std::uint32_t cpu_features() noexcept;

namespace testing {
// Test-only: replaces the cached feature word (features the processor lacks
// must not be forced on). The module itself never calls these.
void override_cpu_features(std::uint32_t features) noexcept;
void reset_cpu_features() noexcept;
}  // namespace testing

// Vector kernels of the "l2" block sum and of "l2_fma"; n >= 8. Each runs only
// on a processor with the named features.
float l2_kernel_avx2(const float* a, const float* b, std::size_t n) noexcept;
double l2_kernel_avx2(const double* a, const double* b, std::size_t n) noexcept;
float l2_kernel_avx512(const float* a, const float* b, std::size_t n) noexcept;
double l2_kernel_avx512(const double* a, const double* b, std::size_t n) noexcept;
float l2_fma_kernel_avx2(const float* a, const float* b, std::size_t n) noexcept;
double l2_fma_kernel_avx2(const double* a, const double* b, std::size_t n) noexcept;
float l2_fma_kernel_avx512(const float* a, const float* b, std::size_t n) noexcept;
double l2_fma_kernel_avx512(const double* a, const double* b, std::size_t n) noexcept;
// The "l2_fma" chain of l2_fma_portable with the processor's fused multiply-add
// instruction in place of the C library's fma: the same bits, any n.
float l2_fma_chain_fma(const float* a, const float* b, std::size_t n) noexcept;
double l2_fma_chain_fma(const double* a, const double* b, std::size_t n) noexcept;

// Vector kernels are used only from these dimensions on.
inline constexpr std::size_t AVX2_MIN_DIM = 8;
inline constexpr std::size_t AVX512_MIN_DIM = 32;

// ---- per-coordinate terms -------------------------------------------------

template <Scalar T>
inline T square(T d) noexcept {
    return d * d;  // rounded before any addition: the build uses -ffp-contract=off
}

// |d| with -0.0 and NaN returned as they are.
template <Scalar T>
inline T abs_term(T d) noexcept {
    return d < T(0) ? -d : d;
}

inline float fused_mul_add(float a, float b, float c) noexcept { return std::fmaf(a, b, c); }
inline double fused_mul_add(double a, double b, double c) noexcept { return std::fma(a, b, c); }

// ---- portable paths over contiguous coordinates ---------------------------

// The block sum of term(diff(i)) over i < dim; diff(i) is read in increasing
// order within each block.
template <Scalar T, class Diff, class Term>
inline T block_sum_by(std::size_t dim, Diff diff, Term term) {
    T acc = T(0);
    std::size_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        const T t0 = term(diff(i));
        const T t1 = term(diff(i + 1));
        const T t2 = term(diff(i + 2));
        const T t3 = term(diff(i + 3));
        acc = acc + ((t0 + t1) + (t2 + t3));
    }
    for (std::size_t j = dim; j > i; --j) acc = acc + term(diff(j - 1));
    return acc;
}

template <Scalar T, class Term>
inline T block_sum(const T* q, const T* x, std::size_t dim, Term term) noexcept {
    return block_sum_by<T>(dim, [&](std::size_t i) { return q[i] - x[i]; }, term);
}

template <Scalar T>
inline T l2_portable(const T* q, const T* x, std::size_t dim) noexcept {
    return block_sum(q, x, dim, [](T d) { return square(d); });
}

template <Scalar T>
inline T l1_portable(const T* q, const T* x, std::size_t dim) noexcept {
    return block_sum(q, x, dim, [](T d) { return abs_term(d); });
}

template <Scalar T>
inline T l2_simple_portable(const T* q, const T* x, std::size_t dim) noexcept {
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) acc = acc + square(q[i] - x[i]);
    return acc;
}

template <Scalar T>
inline T l2_fma_portable(const T* q, const T* x, std::size_t dim) noexcept {
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        const T d = q[i] - x[i];
        acc = fused_mul_add(d, d, acc);
    }
    return acc;
}

// ---- kernel choice ----------------------------------------------------------
//
// A kernel is a stateless type with `static T eval(const T* q, const T* x,
// size_t dim)` over contiguous coordinates, without bounds tests. The kind of
// a metric picks one per query row (from the dimension and the feature word),
// so the search code is specialised per kernel and no choice is made per point.

template <Scalar T>
using DistanceFn = T (*)(const T*, const T*, std::size_t) noexcept;

template <Scalar T, DistanceFn<T> F>
struct FnKernel {
    static T eval(const T* q, const T* x, std::size_t dim) noexcept { return F(q, x, dim); }
};

template <Scalar T> using L2Portable = FnKernel<T, l2_portable<T>>;
template <Scalar T> using L2Avx2 = FnKernel<T, l2_kernel_avx2>;
template <Scalar T> using L2Avx512 = FnKernel<T, l2_kernel_avx512>;
template <Scalar T> using L1Portable = FnKernel<T, l1_portable<T>>;
template <Scalar T> using L2SimplePortable = FnKernel<T, l2_simple_portable<T>>;
template <Scalar T> using L2FmaPortable = FnKernel<T, l2_fma_portable<T>>;
template <Scalar T> using L2FmaChain = FnKernel<T, l2_fma_chain_fma>;
template <Scalar T> using L2FmaAvx2 = FnKernel<T, l2_fma_kernel_avx2>;
template <Scalar T> using L2FmaAvx512 = FnKernel<T, l2_fma_kernel_avx512>;

// Fixed-dimension "l2": dim 2 gives s0 + s1, dim 3 gives s0 + (s1 + s2); both
// equal the block sum bit for bit.
template <Scalar T, std::size_t D>
struct L2FixedKernel {
    static_assert(D == 2 || D == 3);
    static T eval(const T* q, const T* x, std::size_t = D) noexcept {
        if constexpr (D == 2) {
            return square(q[0] - x[0]) + square(q[1] - x[1]);
        } else {
            return square(q[0] - x[0]) + (square(q[1] - x[1]) + square(q[2] - x[2]));
        }
    }
};

// ---- metric kinds -------------------------------------------------------------
//
// `fixed_dim` is 2 or 3 for the fixed-dimension "l2" kinds and 0 otherwise.
// `with_kernel(dim, f)` calls f(Kernel{}) with the kernel this row uses.

struct L2 {
    static constexpr std::size_t fixed_dim = 0;
    static constexpr const char* name = "l2";
    template <Scalar T>
    static T plane_dist(T x) noexcept { return x * x; }
    template <Scalar T, class F>
    static decltype(auto) with_kernel(std::size_t dim, F&& f) {
        const std::uint32_t cpu = cpu_features();
        if (dim >= AVX512_MIN_DIM && (cpu & CPU_AVX512F)) return f(L2Avx512<T>{});
        if (dim >= AVX2_MIN_DIM && (cpu & CPU_AVX2)) return f(L2Avx2<T>{});
        return f(L2Portable<T>{});
    }
};

template <std::size_t D>
struct L2Fixed {
    static_assert(D == 2 || D == 3);
    static constexpr std::size_t fixed_dim = D;
    static constexpr const char* name = "l2";
    template <Scalar T>
    static T plane_dist(T x) noexcept { return x * x; }
    template <Scalar T, class F>
    static decltype(auto) with_kernel(std::size_t, F&& f) {
        return f(L2FixedKernel<T, D>{});
    }
};

struct L1 {
    static constexpr std::size_t fixed_dim = 0;
    static constexpr const char* name = "l1";
    template <Scalar T>
    static T plane_dist(T x) noexcept { return abs_term(x); }
    template <Scalar T, class F>
    static decltype(auto) with_kernel(std::size_t, F&& f) {
        return f(L1Portable<T>{});
    }
};

struct L2Simple {
    static constexpr std::size_t fixed_dim = 0;
    static constexpr const char* name = "l2_simple";
    template <Scalar T>
    static T plane_dist(T x) noexcept { return x * x; }
    template <Scalar T, class F>
    static decltype(auto) with_kernel(std::size_t, F&& f) {
        return f(L2SimplePortable<T>{});
    }
};

struct L2Fma {
    static constexpr std::size_t fixed_dim = 0;
    static constexpr const char* name = "l2_fma";
    // A plain product: split planes never use a fused operation.
    template <Scalar T>
    static T plane_dist(T x) noexcept { return x * x; }
    template <Scalar T, class F>
    static decltype(auto) with_kernel(std::size_t dim, F&& f) {
        const std::uint32_t cpu = cpu_features();
        if (dim >= AVX512_MIN_DIM && (cpu & CPU_AVX512F)) return f(L2FmaAvx512<T>{});
        if (dim >= AVX2_MIN_DIM && (cpu & CPU_AVX2) && (cpu & CPU_FMA)) return f(L2FmaAvx2<T>{});
        if (cpu & CPU_FMA) return f(L2FmaChain<T>{});
        return f(L2FmaPortable<T>{});
    }
};

// ---- checked distances between a query row and stored point p ---------------
//
// When the query holds at least dim coordinates, rows.dim >= dim and row p lies
// inside the rows, one range test replaces per-coordinate tests; otherwise the
// same sum is formed in the same order through bounds-checked reads, and the
// first read out of range is an internal failure.

namespace detail {
template <Scalar T>
inline bool fast_path_ok(std::span<const T> q, const OwnedRows<T>& rows, std::size_t p,
                         std::size_t dim) noexcept {
    return q.size() >= dim && rows.dim >= dim && rows.row_in_range(p);
}

template <Scalar T>
inline T checked_term_diff(std::span<const T> q, const OwnedRows<T>& rows, std::size_t p,
                           std::size_t i) {
    check_index(i, q.size());
    return q[i] - rows.at(p, i);
}
}  // namespace detail

template <Scalar T>
T l2_distance(std::span<const T> q, const OwnedRows<T>& rows, std::size_t p, std::size_t dim) {
    if (detail::fast_path_ok(q, rows, p, dim)) {
        return L2::with_kernel<T>(dim, [&](auto kernel) {
            return decltype(kernel)::eval(q.data(), rows.row_ptr(p), dim);
        });
    }
    // Checked reads in block-sum order.
    return block_sum_by<T>(
        dim, [&](std::size_t i) { return detail::checked_term_diff(q, rows, p, i); },
        [](T d) { return square(d); });
}

template <Scalar T>
T l1_distance(std::span<const T> q, const OwnedRows<T>& rows, std::size_t p, std::size_t dim) {
    if (detail::fast_path_ok(q, rows, p, dim)) return l1_portable(q.data(), rows.row_ptr(p), dim);
    return block_sum_by<T>(
        dim, [&](std::size_t i) { return detail::checked_term_diff(q, rows, p, i); },
        [](T d) { return abs_term(d); });
}

template <Scalar T>
T l2_simple_distance(std::span<const T> q, const OwnedRows<T>& rows, std::size_t p,
                     std::size_t dim) {
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) acc = acc + square(detail::checked_term_diff(q, rows, p, i));
    return acc;
}

template <Scalar T>
T l2_fma_distance(std::span<const T> q, const OwnedRows<T>& rows, std::size_t p, std::size_t dim) {
    if (detail::fast_path_ok(q, rows, p, dim)) {
        return L2Fma::with_kernel<T>(dim, [&](auto kernel) {
            return decltype(kernel)::eval(q.data(), rows.row_ptr(p), dim);
        });
    }
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        const T d = detail::checked_term_diff(q, rows, p, i);
        acc = fused_mul_add(d, d, acc);
    }
    return acc;
}

// Fixed-dimension "l2" (D = 2 or 3): the row alone is tested.
template <Scalar T, std::size_t D>
T l2_distance_fixed(const std::array<T, D>& q, const OwnedRows<T>& rows, std::size_t p) {
    if (rows.dim >= D && rows.row_in_range(p)) return L2FixedKernel<T, D>::eval(q.data(), rows.row_ptr(p));
    std::array<T, D> x;
    for (std::size_t i = 0; i < D; ++i) x[i] = rows.at(p, i);
    return L2FixedKernel<T, D>::eval(q.data(), x.data());
}

}  // namespace quarrow
