// Single-tree search against brute force, for all twelve tree kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "search.hpp"
#include "tree.hpp"

#include "support.hpp"

namespace q = quarrow;

namespace {

using quarrow::test::failure_of;

constexpr q::PointIndex PREFILL = 0xFFFFFFF0u;

// The distance a search must report, by the checked distance functions.
template <class M, class T>
T ref_distance(std::span<const T> query, const q::OwnedRows<T>& rows, std::size_t p, std::size_t dim) {
    if constexpr (M::fixed_dim != 0) {
        std::array<T, M::fixed_dim> a;
        std::copy_n(query.begin(), M::fixed_dim, a.begin());
        return q::l2_distance_fixed<T, M::fixed_dim>(a, rows, p);
    } else if constexpr (std::is_same_v<M, q::L2>) {
        return q::l2_distance(query, rows, p, dim);
    } else if constexpr (std::is_same_v<M, q::L1>) {
        return q::l1_distance(query, rows, p, dim);
    } else if constexpr (std::is_same_v<M, q::L2Simple>) {
        return q::l2_simple_distance(query, rows, p, dim);
    } else {
        return q::l2_fma_distance(query, rows, p, dim);
    }
}

template <class T>
struct Found {
    std::vector<q::PointIndex> idx;
    std::vector<T> dist;
    bool operator==(const Found&) const = default;
};

// Brute force: points strictly below `bound`, ascending, ties by index.
template <class M, class T>
Found<T> brute(const q::KdTree<T, M>& tree, std::span<const T> query, std::size_t k, T bound) {
    std::vector<std::pair<T, q::PointIndex>> all;
    // The tree's rows are in leaf order: row i is the point vind[i].
    for (std::size_t i = 0; i < tree.point_count; ++i) {
        const T d = ref_distance<M>(query, tree.rows, i, tree.dim());
        if (bound > d) all.emplace_back(d, tree.vind[i]);
    }
    std::sort(all.begin(), all.end());
    Found<T> f;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
        f.dist.push_back(all[i].first);
        f.idx.push_back(all[i].second);
    }
    return f;
}

template <class M, class T>
Found<T> knn(const q::KdTree<T, M>& tree, std::span<const T> query, std::size_t k,
             std::optional<double> r = std::nullopt, float eps = 0.0f) {
    std::vector<q::PointIndex> idx(k, PREFILL);
    std::vector<T> dist(k, std::numeric_limits<T>::infinity());
    const q::KnnRowParams<q::KdTree<T, M>> params{r, tree, eps};
    q::knn_row(params, query, idx, dist);
    Found<T> f;
    for (std::size_t i = 0; i < k; ++i) {
        if (idx[i] == PREFILL) {
            EXPECT_EQ(dist[i], std::numeric_limits<T>::infinity()) << "prefill overwritten";
            // Everything past the first prefilled slot stays prefilled.
            for (std::size_t j = i; j < k; ++j) EXPECT_EQ(idx[j], PREFILL);
            break;
        }
        f.idx.push_back(idx[i]);
        f.dist.push_back(dist[i]);
    }
    return f;
}

template <class M, class T>
Found<T> radius(const q::KdTree<T, M>& tree, std::span<const T> query, T r, bool sorted = true,
                float eps = 0.0f) {
    std::vector<q::Hit<T>> hits{{5, T(1)}};  // stale entry that must go
    q::radius_row(tree, query, r, hits, eps, sorted);
    Found<T> f;
    for (const auto& h : hits) {
        f.idx.push_back(h.index);
        f.dist.push_back(h.dist);
    }
    return f;
}

// Hits ordered by (distance, index): equal distances may be found in another
// order by another tree shape.
template <class T>
Found<T> canonical(Found<T> f) {
    std::vector<std::pair<T, q::PointIndex>> all;
    for (std::size_t i = 0; i < f.idx.size(); ++i) all.emplace_back(f.dist[i], f.idx[i]);
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) std::tie(f.dist[i], f.idx[i]) = all[i];
    return f;
}

template <class T>
std::vector<T> uniform(std::size_t count, unsigned seed, double lo = -10, double hi = 10) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<T> v(count);
    for (auto& x : v) x = T(u(rng));
    return v;
}

struct KindCase {
    const char* metric;
    std::size_t dim;
};

const KindCase ALL_KINDS[] = {{"l2", 2},        {"l2", 3},      {"l2", 1},        {"l2", 5},
                              {"l2", 16},       {"l2", 40},     {"l1", 2},        {"l1", 7},
                              {"l2_simple", 3}, {"l2_simple", 9}, {"l2_fma", 3},  {"l2_fma", 33}};

// Builds a tree of scalar T and calls check(tree) with its concrete type.
template <class T, class Check>
void with_tree(const char* metric, std::size_t dim, std::vector<T> values, std::size_t leaf, Check&& check) {
    auto variant = q::build_kdtree<T>(metric, dim, std::move(values), leaf, q::BuildMode::serial());
    std::visit([&](const auto& t) {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(t)>::scalar_type, T>) check(t);
    }, variant);
}

// Runs `check(tree, queries)` for every kind, both scalar types.
template <class Check>
void for_every_kind(std::size_t n, std::size_t leaf, Check&& check) {
    for (const auto& kind : ALL_KINDS) {
        for (int s = 0; s < 2; ++s) {
            SCOPED_TRACE(std::string(kind.metric) + " dim " + std::to_string(kind.dim) +
                         (s ? " f64" : " f32"));
            auto run = [&]<class T>(T) {
                // Queries inside and well outside the root box.
                const auto queries = uniform<T>(40 * kind.dim, 99, -14, 14);
                with_tree<T>(kind.metric, kind.dim, uniform<T>(n * kind.dim, 7 + kind.dim), leaf,
                             [&](const auto& t) { check(t, queries); });
            };
            if (s) run(0.0); else run(0.0f);
        }
    }
}

// Every point in discovery order, ascending by distance. With k = n the bound
// stays at the largest finite value until the last point is taken, and no
// lower bound exceeds it: nothing is pruned, so this is a scan of every point
// by the kernel's own distances, ties in the order the search meets them.
template <class M, class T>
Found<T> exhaustive(const q::KdTree<T, M>& tree, std::span<const T> query) {
    auto all = knn(tree, query, tree.point_count);
    EXPECT_EQ(all.idx.size(), tree.point_count);
    return all;
}

template <class T>
Found<T> first(const Found<T>& f, std::size_t k) {
    k = std::min(k, f.idx.size());
    return {{f.idx.begin(), f.idx.begin() + k}, {f.dist.begin(), f.dist.begin() + k}};
}

// The entries of an ascending list strictly below r.
template <class T>
Found<T> below(const Found<T>& f, T r) {
    std::size_t k = 0;
    while (k < f.dist.size() && r > f.dist[k]) ++k;
    return first(f, k);
}

// Points on which the last bit decides: copies of three points (even seeds)
// or one point with every coordinate moved by up to three ulps (odd seeds),
// times `scale`.
template <class T>
std::vector<T> last_bit_data(std::size_t n, std::size_t dim, unsigned seed, T scale) {
    std::mt19937_64 rng(seed);
    const auto base = uniform<T>(3 * dim, seed + 1000, 0, 1);
    std::vector<T> values(n * dim);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t from = seed % 2 == 0 ? rng() % 3 : 0;
        for (std::size_t j = 0; j < dim; ++j) {
            T x = base[from * dim + j];
            if (seed % 2 == 1) {
                for (int steps = int(rng() % 7) - 3; steps != 0; steps += steps > 0 ? -1 : 1) {
                    x = std::nextafter(x, steps > 0 ? T(2) : T(-1));
                }
            }
            values[p * dim + j] = x * scale;
        }
    }
    return values;
}

}  // namespace

TEST(Search, KnnMatchesBruteForceForEveryKind) {
    for_every_kind(600, 10, [](const auto& tree, const auto& queries) {
        using T = typename std::decay_t<decltype(tree)>::scalar_type;
        const std::size_t dim = tree.dim();
        for (std::size_t i = 0; i + dim <= queries.size(); i += dim) {
            std::span<const T> query(queries.data() + i, dim);
            for (std::size_t k : {1, 5, 17}) {
                ASSERT_EQ(knn(tree, query, k), brute(tree, query, k, q::largest_finite<T>()));
            }
            // k above n: every point, the rest prefilled.
            ASSERT_EQ(knn(tree, query, 700).idx.size(), 600u);
        }
    });
}

TEST(Search, RadiusBoundedKnnAndRadiusMatchBruteForce) {
    for_every_kind(500, 4, [](const auto& tree, const auto& queries) {
        using T = typename std::decay_t<decltype(tree)>::scalar_type;
        const std::size_t dim = tree.dim();
        const double r = std::is_same_v<typename std::decay_t<decltype(tree)>::metric_type, q::L1>
                             ? 4.0 * dim : 6.0 * dim;
        for (std::size_t i = 0; i + dim <= queries.size(); i += dim) {
            std::span<const T> query(queries.data() + i, dim);
            ASSERT_EQ(knn(tree, query, 8, r), brute(tree, query, 8, T(r)));
            auto hits = radius(tree, query, T(r));
            ASSERT_EQ(hits, brute(tree, query, tree.point_count, T(r)));
            // Unsorted: the same hits in discovery order.
            auto unsorted = radius(tree, query, T(r), false);
            std::sort(unsorted.idx.begin(), unsorted.idx.end());
            std::sort(hits.idx.begin(), hits.idx.end());
            ASSERT_EQ(unsorted.idx, hits.idx);
        }
    });
}

TEST(Search, ApproximateSearchStaysWithinEps) {
    for_every_kind(800, 5, [](const auto& tree, const auto& queries) {
        using T = typename std::decay_t<decltype(tree)>::scalar_type;
        const std::size_t dim = tree.dim();
        for (std::size_t i = 0; i + dim <= queries.size(); i += dim) {
            std::span<const T> query(queries.data() + i, dim);
            const auto exact = brute(tree, query, 3, q::largest_finite<T>());
            const auto approx = knn(tree, query, 3, std::nullopt, 0.5f);
            ASSERT_EQ(approx.idx.size(), 3u);
            for (std::size_t j = 0; j < 3; ++j) ASSERT_LE(approx.dist[j], exact.dist[j] * T(1.5) * T(1.0001));
        }
    });
}

TEST(Search, TiesGoToTheFirstFound) {
    // Query exactly halfway: the right child is entered first.
    auto tree = std::get<2>(q::build_kdtree<double>("l2", 2, {0, 0, 2, 0}, 1, q::BuildMode::serial()));
    const std::vector<double> query{1, 0};
    auto one = knn(tree, std::span<const double>(query), 1);
    EXPECT_EQ(one.idx, (std::vector<q::PointIndex>{1}));
    auto two = knn(tree, std::span<const double>(query), 2);
    EXPECT_EQ(two.idx, (std::vector<q::PointIndex>{1, 0}));
    // A point exactly at the radius is no hit; radius 0 finds nothing.
    EXPECT_TRUE(radius(tree, std::span<const double>(query), 1.0).idx.empty());
    const std::vector<double> at{0, 0};
    EXPECT_TRUE(radius(tree, std::span<const double>(at), 0.0).idx.empty());
    EXPECT_TRUE(knn(tree, std::span<const double>(at), 2, 0.0).idx.empty());
    EXPECT_TRUE(knn(tree, std::span<const double>(at), 2, -1.0).idx.empty());
    EXPECT_TRUE(knn(tree, std::span<const double>(at), 2, std::nan("")).idx.empty());
}

TEST(Search, EqualDistancesKeepDiscoveryOrderInSortedRadiusResults) {
    // Four points at distance 1 around the origin, in one leaf: vind order.
    auto tree = std::get<5>(q::build_kdtree<double>("l2", 4, {1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0.5},
                                                    10, q::BuildMode::serial()));
    const std::vector<double> origin(4, 0.0);
    auto hits = radius(tree, std::span<const double>(origin), 2.0);
    EXPECT_EQ(hits.idx, (std::vector<q::PointIndex>{3, 0, 1, 2}));
}

TEST(Search, Float32RadiusIsRoundedToFloat32) {
    auto tree = std::get<4>(q::build_kdtree<float>("l2", 1, {0.0f}, 10, q::BuildMode::serial()));
    // 0.1f is slightly above 0.1, so a point at squared distance 0.1f (in
    // float32) is outside when compared in float32 against r = 0.1f... and a
    // radius of 1e39 becomes +inf, which takes every finite distance.
    const std::vector<float> query{1e20f};
    EXPECT_EQ(knn(tree, std::span<const float>(query), 1, 1e39).idx.size(), 0u);  // distance is +inf
    const std::vector<float> near{1e18f};
    EXPECT_EQ(knn(tree, std::span<const float>(near), 1, 1e39).idx.size(), 1u);
}

TEST(Search, EmptyTreeAndShortQueries) {
    auto empty = std::get<5>(q::build_kdtree<double>("l2", 8, {}, 10, q::BuildMode::serial()));
    std::vector<q::PointIndex> idx(2, 9);
    std::vector<double> dist(2, 5.0);
    q::knn_search(empty, std::span<const double>(), 0.0f, idx, dist);
    EXPECT_EQ(idx, (std::vector<q::PointIndex>{9, 9}));
    std::vector<q::Hit<double>> hits{{1, 1.0}};
    q::radius_row(empty, std::span<const double>(), 1.0, hits, 0.0f, true);
    EXPECT_TRUE(hits.empty());

    std::vector<double> short_dist(1);
    EXPECT_EQ(failure_of([&] { q::knn_search(empty, std::span<const double>(), 0.0f, idx, short_dist); }),
              "knn_search: out_indices/out_dists length mismatch");
    EXPECT_EQ(failure_of([&] { q::rknn_search(empty, std::span<const double>(), 1.0, 0.0f, idx, short_dist); }),
              "rknn_search: out_indices/out_dists length mismatch");

    auto tree = std::get<5>(q::build_kdtree<double>("l2", 4, std::vector<double>(40, 1.0), 3, q::BuildMode::serial()));
    const std::vector<double> three(3, 0.0);
    EXPECT_EQ(failure_of([&] { q::knn_search(tree, std::span<const double>(three), 0.0f, idx, dist); }),
              "query vector length 3 is shorter than dim 4");
    // k = 0 writes nothing; a longer query row is read up to dim.
    const std::vector<double> four(4, 0.0);
    q::knn_search(tree, std::span<const double>(four), 0.0f, {}, {});
    const std::vector<double> five{1, 1, 1, 1, 100};
    EXPECT_EQ(knn(tree, std::span<const double>(five), 1).dist, (std::vector<double>{0.0}));
}

TEST(Search, DeepTreesGiveTheSameAnswersAsShallowOnes) {
    // Points 2^i, leaf size 1: a path of ~300 inner levels, past the hand-over
    // depth and past the inline frames of the explicit stack.
    std::vector<double> values;
    for (int i = 0; i < 300; ++i) values.push_back(std::ldexp(1.0, i));
    auto deep = std::get<5>(q::build_kdtree<double>("l2", 1, std::vector<double>(values), 1, q::BuildMode::serial()));
    auto shallow = std::get<5>(q::build_kdtree<double>("l2", 1, std::vector<double>(values), 400, q::BuildMode::serial()));
    ASSERT_GT(deep.nodes.size(), 500u);
    // Queries without ties, so that every tree shape must give the same order.
    for (double x : {0.0, 1.1, 3.1, 1e10, 1.3 * std::ldexp(1.0, 250), 0.9 * std::ldexp(1.0, 299), 1e300}) {
        const std::vector<double> query{x};
        std::span<const double> qs(query);
        EXPECT_EQ(knn(deep, qs, 5), knn(shallow, qs, 5)) << x;
        EXPECT_EQ(knn(deep, qs, 5), brute(deep, qs, 5, q::largest_finite<double>())) << x;
        EXPECT_EQ(canonical(radius(deep, qs, 1e200)), canonical(radius(shallow, qs, 1e200))) << x;
    }
}

TEST(Search, FrameStackSpillsOnlyPastTheInlineFrames) {
    q::FrameStack<double> stack;
    for (std::size_t i = 0; i < q::INLINE_FRAMES; ++i) stack.push({i, 0, 0, 0, 0, false});
    EXPECT_EQ(stack.spill_capacity(), 0u);
    stack.push({128, 0, 0, 0, 0, false});
    EXPECT_GT(stack.spill_capacity(), 0u);
    EXPECT_EQ(stack.top().split_dim, 128u);
    stack.pop();
    EXPECT_EQ(stack.top().split_dim, 127u);
}

TEST(Search, NonFiniteDataGivesBruteForceOverNumericDistances) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    for (std::size_t dim : {2, 3, 5}) {
        for (unsigned seed = 0; seed < 4; ++seed) {
            auto values = uniform<double>(2000 * dim, seed);
            std::mt19937 rng(seed);
            for (int i = 0; i < 150; ++i) values[rng() % values.size()] = specials[rng() % 3];
            values[0] = specials[seed % 3];
            auto variant = q::build_kdtree<double>("l2", dim, std::move(values), 3, q::BuildMode::global_pool());
            std::visit([&](const auto& tree) {
                if constexpr (std::is_same_v<typename std::decay_t<decltype(tree)>::scalar_type, double>) {
                const auto queries = uniform<double>(100 * dim, seed + 50);
                for (std::size_t i = 0; i < queries.size(); i += dim) {
                    std::span<const double> query(queries.data() + i, dim);
                    ASSERT_EQ(knn(tree, query, 4), brute(tree, query, 4, q::largest_finite<double>()));
                    ASSERT_EQ(radius(tree, query, 20.0), brute(tree, query, tree.point_count, 20.0));
                }
                }
            }, variant);
        }
    }
}

TEST(Search, NaNQueryFindsNothing) {
    auto tree = std::get<3>(q::build_kdtree<double>("l2", 3, uniform<double>(300, 3), 4, q::BuildMode::serial()));
    const std::vector<double> query{0.0, std::nan(""), 1.0};
    EXPECT_TRUE(knn(tree, std::span<const double>(query), 3).idx.empty());
    EXPECT_TRUE(radius(tree, std::span<const double>(query), 1e300).idx.empty());
}

TEST(ResultSets, InsertSortedAndBounds) {
    std::vector<q::PointIndex> idx(3, 0);
    std::vector<double> dist(3, 0.0);
    EXPECT_EQ(q::insert_sorted<double>({}, {}, 0, 1.0, 1), 0u);
    q::KnnSet<double> set(idx, dist);
    set.add(5, 1);
    set.add(3, 2);
    EXPECT_EQ(set.bound, q::largest_finite<double>());
    set.add(3, 3);
    EXPECT_EQ(idx, (std::vector<q::PointIndex>{2, 3, 1}));
    EXPECT_EQ(set.bound, 5.0);
    set.add(1, 4);
    EXPECT_EQ(idx, (std::vector<q::PointIndex>{4, 2, 3}));
    EXPECT_EQ(set.bound, 3.0);

    std::vector<q::Hit<double>> hits{{1, 2.0}, {2, 1.0}, {3, 2.0}, {4, 1.0}};
    q::sort_hits(hits);
    EXPECT_EQ(hits, (std::vector<q::Hit<double>>{{2, 1.0}, {4, 1.0}, {1, 2.0}, {3, 2.0}}));
    std::vector<q::Hit<double>> bad{{1, 1.0}, {2, std::nan("")}};
    EXPECT_EQ(failure_of([&] { q::sort_hits(bad); }), "NaN distance in radius results");
    std::vector<q::Hit<double>> single{{1, std::nan("")}};
    q::sort_hits(single);
}

TEST(Search, LivePointFilterSkipsTombstonesOnly) {
    // One shared set over two trees, as the forest searches its sub-trees.
    auto a = std::get<3>(q::build_kdtree<double>("l2", 3, uniform<double>(900, 21), 5, q::BuildMode::serial()));
    auto b = std::get<3>(q::build_kdtree<double>("l2", 3, uniform<double>(900, 22), 5, q::BuildMode::serial()));
    std::vector<std::uint32_t> tree_index(300, 0);
    for (std::size_t p = 0; p < 300; p += 3) tree_index[p] = q::TOMBSTONE;
    const auto queries = uniform<double>(60, 23);
    for (std::size_t i = 0; i < queries.size(); i += 3) {
        std::span<const double> query(queries.data() + i, 3);
        std::vector<q::PointIndex> idx(4, PREFILL);
        std::vector<double> dist(4, 0.0);
        q::KnnSet<double> set(idx, dist);
        for (const auto* tree : {&a, &b}) {
            q::search_from_root<q::L2Fixed<3>>(q::view_of(*tree), set, query, 0.0f, q::LivePoints{tree_index});
        }
        // Brute force over the live points of both trees.
        std::vector<std::pair<double, q::PointIndex>> all;
        for (const auto* tree : {&a, &b}) {
            for (std::size_t i = 0; i < 300; ++i) {
                const q::PointIndex p = tree->vind[i];
                if (tree_index[p] != q::TOMBSTONE) all.emplace_back(ref_distance<q::L2Fixed<3>>(query, tree->rows, i, 3), p);
            }
        }
        std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.first < y.first; });
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(dist[j], all[j].first);
            EXPECT_EQ(idx[j], all[j].second);
        }
    }
    std::vector<std::uint32_t> short_index(10, 0);
    std::vector<q::Hit<double>> hits;
    q::RadiusSet<double> set{hits, 1e9};
    const std::vector<double> query(3, 0.0);
    EXPECT_NE(failure_of([&] {
                  q::search_from_root<q::L2Fixed<3>>(q::view_of(a), set, std::span<const double>(query), 0.0f,
                                                     q::LivePoints{short_index});
              }).find("index out of bounds"),
              std::string::npos);
}

// Four points around 0 whose distances from 0 ("l1", or squared) lie between
// about half and 0.94 of the largest value.
template <class T>
std::vector<T> near_the_top(bool l1) {
    constexpr T MAX = q::largest_finite<T>();
    const T s = l1 ? T(0.94) * MAX / T(1.3) : std::sqrt(T(0.94) * MAX / T(1.69));
    return {-s, s, T(1.2) * s, T(1.3) * s};
}

// Points 2^e from the smallest subnormal up to 2^39: with leaf size 1, a path
// of inner nodes deep enough for the explicit stack.
template <class T>
std::vector<T> powers_of_two_path() {
    std::vector<T> path;
    for (int e = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits; e < 40; ++e) {
        path.push_back(std::ldexp(T(1), e));
    }
    return path;
}

TEST(Search, FarBoundsOverflowOnlyWithTheBoundItself) {
    // The far test replaces a term near the top of the range by a larger one:
    // their sum is past the largest value, the new bound and every distance are
    // not. Four points searched by recursion, then a path of inner nodes deep
    // enough for the explicit stack, with the query below every point.
    auto run = [&]<class T>(T) {
        constexpr T MAX = q::largest_finite<T>();
        for (const char* metric : {"l2", "l1"}) {
            SCOPED_TRACE(std::string(metric) + (sizeof(T) == 8 ? " f64" : " f32"));
            const bool l1 = metric == std::string("l1");
            const std::vector<T> zero{T(0)};
            with_tree<T>(metric, 1, near_the_top<T>(l1), 1, [&](const auto& tree) {
                const auto all = brute(tree, std::span<const T>(zero), 4, MAX);
                ASSERT_EQ(all.idx.size(), 4u);
                EXPECT_EQ(canonical(knn(tree, std::span<const T>(zero), 4)), all);
                EXPECT_EQ(canonical(radius(tree, std::span<const T>(zero), MAX)), all);
            });

            const std::vector<T> path = powers_of_two_path<T>();
            const std::vector<T> low{l1 ? T(-0.6) * MAX : -std::sqrt(T(0.6) * MAX)};
            with_tree<T>(metric, 1, std::vector<T>(path), 1, [&](const auto& tree) {
                ASSERT_GT(tree.nodes.size(), 2 * (q::MAX_RECURSION_DEPTH + 10));
                const std::span<const T> query(low);
                const auto all = brute(tree, query, path.size(), MAX);
                ASSERT_EQ(all.idx.size(), path.size());
                EXPECT_EQ(canonical(knn(tree, query, path.size())), all);
                EXPECT_EQ(canonical(radius(tree, query, MAX)), all);
            });
        }
    };
    run(0.0f);
    run(0.0);
}

TEST(Search, UnboundedSearchesPruneNothingWhateverTheEps) {
    // Distances just below the largest value: eps_factor times a far child's
    // lower bound overflows for every eps below, yet a k-nearest set that is
    // still filling, an infinite r and an infinite radius bound nothing, so
    // every point is found. Four points searched by recursion, then a path of
    // inner nodes deep enough for the explicit stack.
    constexpr float INF = std::numeric_limits<float>::infinity();
    auto run = [&]<class T>(T) {
        constexpr T MAX = q::largest_finite<T>();
        constexpr T T_INF = std::numeric_limits<T>::infinity();
        const std::optional<double> r_inf = std::numeric_limits<double>::infinity();
        for (const char* metric : {"l2", "l1"}) {
            const bool l1 = metric == std::string("l1");
            auto check_all_found = [&](const auto& tree, std::span<const T> query, std::size_t n) {
                const auto all = brute(tree, query, n, MAX);
                ASSERT_EQ(all.idx.size(), n);
                for (float eps : {0.5f, 1e30f, INF, -INF}) {
                    SCOPED_TRACE("eps " + std::to_string(eps));
                    EXPECT_EQ(canonical(knn(tree, query, n, std::nullopt, eps)), all);
                    EXPECT_EQ(canonical(knn(tree, query, n + 3, std::nullopt, eps)), all);
                    EXPECT_EQ(canonical(knn(tree, query, n, r_inf, eps)), all);
                    EXPECT_EQ(canonical(radius(tree, query, T_INF, true, eps)), all);
                }
            };
            SCOPED_TRACE(std::string(metric) + (sizeof(T) == 8 ? " f64" : " f32"));
            const std::vector<T> zero{T(0)};
            with_tree<T>(metric, 1, near_the_top<T>(l1), 1, [&](const auto& tree) {
                check_all_found(tree, std::span<const T>(zero), 4);
                // A NaN eps still enters no far child: only the near leaf.
                const float nan = std::numeric_limits<float>::quiet_NaN();
                EXPECT_EQ(knn(tree, std::span<const T>(zero), 4, std::nullopt, nan).idx.size(), 1u);
                EXPECT_EQ(radius(tree, std::span<const T>(zero), T_INF, true, nan).idx.size(), 1u);
                // A full set's k-th distance is a real bound: an eps past every
                // distance keeps the first leaf's point only.
                EXPECT_EQ(knn(tree, std::span<const T>(zero), 1, std::nullopt, INF).idx.size(), 1u);
            });

            const std::vector<T> path = powers_of_two_path<T>();
            const std::vector<T> low{l1 ? T(-0.9) * MAX : -std::sqrt(T(0.9) * MAX)};
            with_tree<T>(metric, 1, std::vector<T>(path), 1, [&](const auto& tree) {
                ASSERT_GT(tree.nodes.size(), 2 * (q::MAX_RECURSION_DEPTH + 10));
                check_all_found(tree, std::span<const T>(low), path.size());
            });
        }
    };
    run(0.0f);
    run(0.0);
}

TEST(Search, EqualsAScanOfEveryPointAtTheLastBitOnEveryKernelPath) {
    const KindCase kinds[] = {{"l2", 1},  {"l2", 2},  {"l2", 3},  {"l2", 5},  {"l2", 8},  {"l2", 9},
                              {"l2", 16}, {"l2", 17}, {"l2", 32}, {"l2", 33}, {"l2", 40}, {"l1", 3},
                              {"l1", 9},  {"l2_simple", 3}, {"l2_simple", 17}, {"l2_fma", 3},
                              {"l2_fma", 8}, {"l2_fma", 9}, {"l2_fma", 15}, {"l2_fma", 16},
                              {"l2_fma", 17}, {"l2_fma", 32}, {"l2_fma", 33}, {"l2_fma", 40}};
    q::testing::reset_cpu_features();
    const std::uint32_t detected = q::cpu_features();
    for (std::uint32_t features : {0u, q::CPU_AVX2 | q::CPU_FMA, q::CPU_AVX2 | q::CPU_FMA | q::CPU_AVX512F}) {
        if ((detected & features) != features) continue;
        q::testing::override_cpu_features(features);
        for (const auto& kind : kinds) {
            auto run = [&]<class T>(T) {
                const bool l1 = kind.metric == std::string("l1");
                // 1, and a scale whose terms lie in the subnormal range.
                const int tiny = (std::numeric_limits<T>::min_exponent - 20) / (l1 ? 1 : 2);
                for (T scale : {T(1), std::ldexp(T(1), tiny)}) {
                    for (unsigned seed = 0; seed < 10; ++seed) {
                        SCOPED_TRACE(std::string(kind.metric) + " dim " + std::to_string(kind.dim) +
                                     (sizeof(T) == 8 ? " f64" : " f32") + " features " +
                                     std::to_string(features) + " scale " + std::to_string(scale) +
                                     " seed " + std::to_string(seed));
                        const std::size_t n = 2 + seed % 3 * 4;
                        auto queries = uniform<T>(4 * kind.dim, seed + 77, 0, 1);
                        const auto data = last_bit_data<T>(n, kind.dim, seed, scale);
                        for (auto& x : queries) x *= scale;
                        queries.insert(queries.end(), data.begin(), data.begin() + kind.dim);
                        with_tree<T>(kind.metric, kind.dim, std::vector<T>(data), 1, [&](const auto& tree) {
                            for (std::size_t i = 0; i < queries.size(); i += kind.dim) {
                                const std::span<const T> query(queries.data() + i, kind.dim);
                                const auto all = exhaustive(tree, query);
                                for (std::size_t k = 1; k < n; ++k) ASSERT_EQ(knn(tree, query, k), first(all, k));
                                for (T d : all.dist) {
                                    const T r = std::nextafter(d, std::numeric_limits<T>::infinity());
                                    ASSERT_EQ(radius(tree, query, r), below(all, r));
                                    ASSERT_EQ(knn(tree, query, n, double(r)), below(all, r));
                                }
                            }
                        });
                    }
                }
            };
            run(0.0f);
            run(0.0);
        }
    }
    q::testing::reset_cpu_features();
}

TEST(Search, RoundedDownBoundsNeverExceedTheExactValue) {
    // float bounds m + (cut - saved) against their exact value, which a double
    // holds when the three exponents lie within 12 of each other. Windows in
    // the subnormal range, around 1 and at the top of the range; mantissas
    // often at the edges of a binade.
    std::mt19937_64 rng(3);
    for (int base : {-140, -6, 121}) {
        auto draw = [&] {
            const int e = base + int(rng() % 13) - 6;
            const int kind = int(rng() % 4);
            const double mantissa = kind == 0 ? 1.0 : kind == 1 ? 2.0 - std::ldexp(1.0, -23)
                                                                : 1.0 + double(rng() % (1u << 23)) * std::ldexp(1.0, -23);
            return float(std::ldexp(mantissa, e));
        };
        for (int i = 0; i < 200000; ++i) {
            const float m = draw();
            float cut = draw(), saved = draw();
            if (cut < saved) std::swap(cut, saved);
            const double exact = double(m) + (double(cut) - double(saved));
            const float bound = q::round_down_bound(m + (cut - saved));
            ASSERT_LE(double(bound), exact) << m << " " << cut << " " << saved;
            if (exact <= double(q::largest_finite<float>())) {
                // Tight: within a few ulps, or a few subnormal steps.
                ASSERT_GE(double(bound), exact * (1 - 4.0 * FLT_EPSILON) - 4.0 * FLT_TRUE_MIN) << m << " " << cut;
            }
        }
    }
}
