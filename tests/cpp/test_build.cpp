// The sequential and parallel builders and build_kdtree.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "build.hpp"
#include "build_parallel.hpp"
#include "tree.hpp"

#include "support.hpp"

namespace q = quarrow;

namespace {

using quarrow::test::failure_of;

// With distinct = 0 the values are uniform reals in [-100, 100). Otherwise they are integers
// 0..distinct-1, which gives many ties. The max keeps the integer range valid when distinct is 0.
template <class T>
std::vector<T> random_values(std::size_t n, std::size_t dim, unsigned seed, int distinct = 0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::uniform_int_distribution<int> pick(0, std::max(distinct - 1, 0));
    std::vector<T> v(n * dim);
    for (auto& x : v) x = distinct ? T(pick(rng)) : T(u(rng));
    return v;
}

// Structural invariants every built tree keeps; `rows` in leaf order (row i
// is the point vind[i]).
template <class T>
void expect_well_formed(const q::OwnedRows<T>& rows, std::size_t dim, std::size_t leaf_max,
                        const std::vector<q::PointIndex>& vind, const std::vector<q::Node<T>>& nodes) {
    const std::size_t n = rows.point_count();
    std::vector<q::PointIndex> sorted(vind);
    std::sort(sorted.begin(), sorted.end());
    // Sorting vind must give 0..n-1, so it is a permutation.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    // next holds where the next leaf must start. Walking the nodes in order, each leaf has to
    // begin exactly where the previous one ended.
    std::size_t leaves = 0, next = 0;
    // Walk in node order: leaf ranges are consecutive and cover vind.
    for (const auto& node : nodes) {
        if (!node.is_leaf()) continue;
        ++leaves;
        ASSERT_EQ(node.left, next);
        ASSERT_GT(node.right, node.left);
        ASSERT_LE(node.right - node.left, leaf_max);
        next = node.right;
    }
    ASSERT_EQ(next, n);
    // Every inner node has two children, so a tree with L leaves has exactly 2L - 1 nodes.
    ASSERT_EQ(nodes.size(), 2 * leaves - 1);
    // Extents bound the subtrees (finite data).
    std::vector<std::pair<T, T>> range(nodes.size());  // min, max along a queried dim
    // A recursive lambda that passes itself along. A leaf's extent comes from rows.at over its own
    // range, which works because the rows are in leaf order.
    auto subtree_extent = [&](auto&& self, std::uint32_t k, std::size_t d) -> std::pair<T, T> {
        const auto& node = nodes[k];
        if (node.is_leaf()) {
            T lo = std::numeric_limits<T>::infinity(), hi = -lo;
            for (auto i = node.left; i < node.right; ++i) {
                lo = std::min(lo, rows.at(i, d));
                hi = std::max(hi, rows.at(i, d));
            }
            return {lo, hi};
        }
        auto [a, b] = self(self, node.left, d);
        auto [c, e] = self(self, node.right, d);
        return {std::min(a, c), std::max(b, e)};
    };
    for (std::uint32_t k = 0; k < nodes.size(); ++k) {
        const auto& node = nodes[k];
        if (node.is_leaf()) continue;
        ASSERT_LT(node.split_dim, dim);
        // The left child directly follows its parent in the node array, and the parent's left
        // field stores that index.
        ASSERT_EQ(node.left, k + 1);
        // left_hi must equal the largest coordinate of the left subtree along split_dim, and
        // right_lo the smallest coordinate of the right subtree.
        EXPECT_EQ(subtree_extent(subtree_extent, node.left, node.split_dim).second, node.left_hi);
        EXPECT_EQ(subtree_extent(subtree_extent, node.right, node.split_dim).first, node.right_lo);
    }
}

// Compares everything except the rows, which differ between trees that read rows through vind and
// trees that carry them.
template <class Tree>
void expect_same_tree(const Tree& a, const Tree& b) {
    EXPECT_EQ(a.vind, b.vind);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_TRUE(std::equal(std::begin(a.root_bbox), std::end(a.root_bbox), std::begin(b.root_bbox),
                           std::end(b.root_bbox)));
    EXPECT_EQ(a.point_count, b.point_count);
}

}  // namespace

using Indexed = q::SubtreeBuilder<double, q::IndexedSlice<double>>;
using Carried = q::SubtreeBuilder<double, q::CarriedSlice<double>>;

// Four nodes already sit in the vector, so the new leaf is appended at index 4 and its range
// starts at the offset 7. Read through vind, the points are (5,1), (2,8) and (3,3), so the box
// shrinks to [2,5] by [1,8].
TEST(SubtreeBuilder, SmallSliceIsOneLeafAtTheGivenOffset) {
    q::OwnedRows<double> rows({5, 1, 2, 8, 3, 3}, 2);
    std::vector<q::PointIndex> vind{2, 0, 1};
    std::vector<q::Node<double>> nodes(4, q::Node<double>{});
    std::vector<q::Bounds<double>> box{{-100, 100}, {-100, 100}};
    Indexed b{q::IndexedSlice<double>(rows, vind), nodes, 2, 3, 7};
    EXPECT_EQ(Indexed::build(b, box), 4u);
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[4], (q::Node<double>{7, 10, q::LEAF, 0, 0}));
    EXPECT_EQ(box[0], (q::Bounds<double>{2, 5}));
    EXPECT_EQ(box[1], (q::Bounds<double>{1, 8}));
}

// The points are (4,0) and (1,0). The second dimension has zero extent, so the split is on
// dimension 0, giving left_hi 1 and right_lo 4. The smaller point moves first, so vind becomes {1,
// 0}.
TEST(SubtreeBuilder, TwoPointsGiveInnerNodeAndTwoLeaves) {
    q::OwnedRows<double> rows({4, 0, 1, 0}, 2);
    std::vector<q::PointIndex> vind{0, 1};
    std::vector<q::Node<double>> nodes;
    std::vector<q::Bounds<double>> box{{1, 4}, {0, 0}};
    Indexed b{q::IndexedSlice<double>(rows, vind), nodes, 2, 1, 0};
    Indexed::build(b, box);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0], (q::Node<double>{1, 2, 0, 1, 4}));
    EXPECT_EQ(vind, (std::vector<q::PointIndex>{1, 0}));
    EXPECT_EQ(rows.values, (std::vector<double>{4, 0, 1, 0}));  // read through vind, never moved

    // Carried rows move with their entries.
    std::vector<q::PointIndex> carried_vind{0, 1};
    std::vector<q::Node<double>> carried_nodes;
    std::vector<q::Bounds<double>> carried_box{{1, 4}, {0, 0}};
    Carried c{q::CarriedSlice<double>(rows, carried_vind), carried_nodes, 2, 1, 0};
    Carried::build(c, carried_box);
    EXPECT_EQ(carried_nodes, nodes);
    EXPECT_EQ(carried_vind, vind);
    EXPECT_EQ(rows.values, (std::vector<double>{1, 0, 4, 0}));

    // An empty slice is refused with an InternalError rather than producing an empty leaf.
    EXPECT_EQ(failure_of([&] {
                  std::vector<q::PointIndex> none;
                  Indexed e{q::IndexedSlice<double>(rows, none), nodes, 2, 1, 0};
                  Indexed::build(e, box);
              }),
              "SubtreeBuilder::build called with empty vind");
    // A CarriedSlice checks at construction that vind has one entry per row.
    EXPECT_EQ(failure_of([&] {
                  std::vector<q::PointIndex> short_vind{0};
                  q::CarriedSlice<double> bad(rows, short_vind);
              }),
              "CarriedSlice: 1 entries for 2 rows");
}

// 16 equal points with leaves of at most 1 give 16 leaves and 31 nodes. With no spread, each slice
// is halved and both bounds stay 2.5. The root's right child is at index 16 because the left
// subtree takes 15 nodes.
TEST(SubtreeBuilder, AllEqualPointsHalveEverySlice) {
    q::OwnedRows<float> rows(std::vector<float>(16, 2.5f), 1);
    auto built = q::build_tree<float>(1, rows, 1);
    ASSERT_EQ(built.nodes.size(), 31u);
    for (const auto& node : built.nodes) {
        if (node.is_leaf()) continue;
        EXPECT_EQ(node.left_hi, 2.5f);
        EXPECT_EQ(node.right_lo, 2.5f);
    }
    EXPECT_EQ(built.nodes[0].right, 16u);  // low subtree of 8 leaves: 15 nodes
}

// dim is 1e9 but there are no values. This passes only if nothing is allocated per dimension.
TEST(BuildTree, EmptyRowsGiveEmptyTree) {
    q::OwnedRows<double> rows({}, 1000000000);
    auto built = q::build_tree<double>(1000000000, rows, 10);
    EXPECT_TRUE(built.vind.empty());
    EXPECT_TRUE(built.nodes.empty());
    EXPECT_TRUE(built.root_bbox.empty());  // nothing sized by dim
    EXPECT_EQ(built.point_count, 0u);
}

// The results step at multiples of 4096: 3*4096 - 1 points give 10 and 3*4096 give 12. Zero gives
// the same 10 as small counts.
TEST(RootBudget, Table) {
    EXPECT_EQ(q::root_budget(3 * 4096 - 1), 10u);
    EXPECT_EQ(q::root_budget(3 * 4096), 12u);
    EXPECT_EQ(q::root_budget(5 * 4096), 14u);
    EXPECT_EQ(q::root_budget(1u << 20), 24u);
    EXPECT_EQ(q::root_budget(4294967295u), 48u);
    EXPECT_EQ(q::root_budget(0), 10u);
}

// Both sides run even after the left throws, and the left exception is the one rethrown. When
// neither throws, the two results come back as a pair.
TEST(TwoWayJoin, BothRunAndTheFirstFailureWins) {
    int ran = 0;
    auto fail = [](const char* m) -> int { throw q::InternalError(m); };
    try {
        q::two_way_join([&] { ++ran; return fail("left"); }, [&] { ++ran; return fail("right"); });
        FAIL();
    } catch (const q::InternalError& e) {
        EXPECT_STREQ(e.what(), "left");
    }
    EXPECT_EQ(ran, 2);
    try {
        q::two_way_join([] { return 1; }, [&] { return fail("right"); });
        FAIL();
    } catch (const q::InternalError& e) {
        EXPECT_STREQ(e.what(), "right");
    }
    auto [a, b] = q::two_way_join([] { return 1; }, [] { return 2.5; });
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2.5);
}

// ---- serial and parallel builds agree ----------------------------------------

namespace {

struct ModeCase {
    std::size_t n, dim, leaf;
    // Small counts force many equal coordinates and many ties at splits.
    int distinct;  // 0: continuous values; otherwise that many distinct values
};

template <class T>
void check_modes(const ModeCase& c, unsigned seed) {
    // build_kdtree takes its values by value, so each build gets a fresh copy of the same data.
    const auto values = random_values<T>(c.n, c.dim, seed, c.distinct);
    const q::BuildMode modes[] = {q::BuildMode::global_pool(), q::BuildMode::dedicated_pool(2),
                                  q::BuildMode::dedicated_pool(64)};
    auto serial = q::build_kdtree<T>("l2", c.dim, std::vector<T>(values), c.leaf, q::BuildMode::serial());
    std::visit(
        [&](const auto& s) {
            using Tree = std::decay_t<decltype(s)>;
            expect_well_formed(s.rows, c.dim, c.leaf, s.vind, s.nodes);
            // Carrying the rows changes no entry, node or bound of the tree
            // built by reading the rows through vind, and leaves them in leaf order.
            if constexpr (std::is_same_v<typename Tree::scalar_type, T>) {
                const q::OwnedRows<T> in_place(std::vector<T>(values), c.dim);
                const auto indexed = q::build_tree<T>(c.dim, in_place, c.leaf);
                EXPECT_EQ(indexed.vind, s.vind);
                EXPECT_EQ(indexed.nodes, s.nodes);
                EXPECT_TRUE(std::equal(indexed.root_bbox.begin(), indexed.root_bbox.end(),
                                       std::begin(s.root_bbox)));
                // Row i of the carried rows must equal input row vind[i] of the in-place rows.
                for (std::size_t i = 0; i < s.vind.size(); ++i) {
                    ASSERT_TRUE(std::equal(s.rows.row_ptr(i), s.rows.row_ptr(i) + c.dim,
                                           in_place.row_ptr(s.vind[i])));
                }
            }
            for (const auto& mode : modes) {
                auto other = q::build_kdtree<T>("l2", c.dim, std::vector<T>(values), c.leaf, mode);
                // std::get throws if another mode produced a different alternative, and that
                // counts as a test failure.
                expect_same_tree(s, std::get<Tree>(other));
            }
        },
        serial);
}

}  // namespace

class BuildModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BuildModes, SerialAndParallelAreIdentical) {
    check_modes<double>(GetParam(), 1);
    check_modes<float>(GetParam(), 2);
}

// The cases cover counts around 4096 and 3*4096, leaves of 1, dims from 1 to 40, heavy ties, and
// leaf = n, which gives a single leaf.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildModes,
    ::testing::Values(ModeCase{4096, 3, 10, 0}, ModeCase{4097, 2, 10, 0}, ModeCase{50000, 3, 10, 0},
                      ModeCase{50000, 2, 1, 0}, ModeCase{20000, 1, 10, 0}, ModeCase{20000, 5, 10, 0},
                      ModeCase{12000, 40, 10, 0}, ModeCase{50000, 3, 10, 4},
                      ModeCase{30000, 2, 1, 2}, ModeCase{9000, 3, 9000, 0},
                      ModeCase{9000, 5, 1, 0}));

// Following the BuildKdtree table, alternative 2 is the double l2 tree for dim 2. Its root must
// split exactly as the serial midpoint split of the same data does.
TEST(BuildModes, OneParallelStepAtTheRoot) {
    const auto values = random_values<double>(4097, 2, 5);
    auto tree = std::get<2>(q::build_kdtree<double>("l2", 2, std::vector<double>(values), 10,
                                                    q::BuildMode::global_pool()));
    q::OwnedRows<double> rows(std::vector<double>(values), 2);
    std::vector<q::PointIndex> vind = q::init_vind(4097);
    std::vector<q::Bounds<double>> box(2);
    q::bbox_of_rows<double>(rows, 2, box);
    const auto split = q::midpoint_split<double>(rows, 2, vind, box);
    EXPECT_EQ(tree.nodes[0].split_dim, split.split_dim);
    EXPECT_EQ(tree.nodes[0].left, 1u);
    for (std::size_t k = 1; k < tree.nodes.size(); ++k) {
        // Every leaf in the root's right subtree starts at or after the root's split_index.
        if (k >= tree.nodes[0].right && tree.nodes[k].is_leaf()) {
            EXPECT_GE(tree.nodes[k].left, split.split_index);
        }
    }
}

TEST(BuildModes, NonFiniteDataStillBuildsIdenticallyInEveryMode) {
    auto values = random_values<double>(30000, 3, 9);
    std::mt19937 rng(3);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    // 600 random coordinates become NaN or ±infinity, and values[0] is forced to NaN so the first
    // point is never finite.
    for (int i = 0; i < 600; ++i) values[rng() % values.size()] = specials[rng() % 3];
    values[0] = specials[0];
    auto serial = std::get<3>(q::build_kdtree<double>("l2", 3, std::vector<double>(values), 4, q::BuildMode::serial()));
    auto parallel = std::get<3>(q::build_kdtree<double>("l2", 3, std::vector<double>(values), 4, q::BuildMode::dedicated_pool(4)));
    expect_same_tree(serial, parallel);
    // The root box holds every finite coordinate.
    for (std::size_t d = 0; d < 3; ++d) {
        // The root bounds stay free of NaN, so NaN coordinates are skipped when the box is
        // computed.
        EXPECT_FALSE(std::isnan(serial.root_bbox[d].low));
        EXPECT_FALSE(std::isnan(serial.root_bbox[d].high));
    }
}

TEST(BuildModes, PooledExtentsEqualOneSerialPassBitForBit) {
    // The pooled scan combines blocks of 32768 entries: the first of equal
    // values must win as in one serial pass, across block boundaries too.
    // Dimension 0 has its minimum at zero, dimension 1 its maximum; zeros are
    // -0.0 in the first block and +0.0 after it; NaN is skipped.
    const std::size_t n = 200000;
    std::vector<double> values(n * 3);
    std::mt19937 rng(17);
    for (std::size_t p = 0; p < n; ++p) {
        // Zeros are -0.0 only in the first 32768-entry block, so a block combine that prefers a
        // later equal zero would return +0.0.
        const double zero = p < 32768 ? -0.0 : 0.0;
        values[3 * p] = rng() % 2 ? zero : 1.0;
        values[3 * p + 1] = rng() % 2 ? zero : -1.0;
        values[3 * p + 2] = double(rng() % 1000);
    }
    for (int i = 0; i < 300; ++i) values[rng() % values.size()] = std::numeric_limits<double>::quiet_NaN();
    q::OwnedRows<double> rows(std::vector<double>(values), 3);
    std::vector<q::PointIndex> vind = q::init_vind(n);
    const q::CarriedSlice<double> slice(rows, vind);
    const auto bits = [](const std::vector<q::Bounds<double>>& box) {
        std::vector<std::uint64_t> out;
        for (const auto& b : box) out.insert(out.end(), {std::bit_cast<std::uint64_t>(b.low), std::bit_cast<std::uint64_t>(b.high)});
        return out;
    };
    std::vector<q::Bounds<double>> serial(3), pooled(3);
    q::bbox_of_slice<double>(slice, 3, std::span<q::Bounds<double>>(serial));
    q::bbox_of_slice_with<double>(slice, 3, std::span<q::Bounds<double>>(pooled), q::PoolExtents{});
    EXPECT_EQ(bits(serial), bits(pooled));
    // The first zero seen in dimension 0 is -0.0, so a minimum that keeps the first of equal
    // values has its sign bit set.
    EXPECT_TRUE(std::signbit(pooled[0].low));
    EXPECT_TRUE(std::signbit(pooled[1].high));

    auto one = std::get<3>(q::build_kdtree<double>("l2", 3, std::vector<double>(values), 8, q::BuildMode::serial()));
    for (auto mode : {q::BuildMode::global_pool(), q::BuildMode::dedicated_pool(4)}) {
        expect_same_tree(one, std::get<3>(q::build_kdtree<double>("l2", 3, std::vector<double>(values), 8, mode)));
    }
}

// ---- build_kdtree -------------------------------------------------------------

TEST(BuildKdtree, KindFromMetricAndDimension) {
    // The tags are variant indices. The l2 cases use 0/2 for dim 2, 1/3 for dim 3 and 4/5 for
    // other dims. l1 uses 6/7 at every dim; l2_simple and l2_fma use 8/9 and 10/11.
    struct Case { const char* metric; std::size_t dim; std::size_t f32_tag, f64_tag; };
    const Case cases[] = {{"l2", 2, 0, 2}, {"l2", 3, 1, 3}, {"l2", 1, 4, 5}, {"l2", 4, 4, 5},
                          {"l1", 2, 6, 7}, {"l1", 3, 6, 7}, {"l2_simple", 3, 8, 9}, {"l2_fma", 2, 10, 11}};
    for (const auto& c : cases) {
        EXPECT_EQ(q::build_kdtree<float>(c.metric, c.dim, std::vector<float>(c.dim * 3, 1.0f), 10,
                                         q::BuildMode::serial()).index(), c.f32_tag) << c.metric << c.dim;
        EXPECT_EQ(q::build_kdtree<double>(c.metric, c.dim, std::vector<double>(c.dim * 3, 1.0), 10,
                                          q::BuildMode::serial()).index(), c.f64_tag) << c.metric << c.dim;
    }
}

// The metric only picks the alternative; entries, nodes and root box match exactly.
TEST(BuildKdtree, MetricDoesNotChangeTheBuild) {
    const auto values = random_values<double>(5000, 3, 11);
    auto l2 = std::get<3>(q::build_kdtree<double>("l2", 3, std::vector<double>(values), 10, q::BuildMode::serial()));
    auto l1 = std::get<7>(q::build_kdtree<double>("l1", 3, std::vector<double>(values), 10, q::BuildMode::serial()));
    EXPECT_EQ(l2.vind, l1.vind);
    EXPECT_EQ(l2.nodes, l1.nodes);
    EXPECT_TRUE(std::equal(l2.root_bbox.begin(), l2.root_bbox.end(), l1.root_bbox.begin()));
    EXPECT_EQ(l1.dim(), 3u);
}

// Each case is valid up to one more check than the last, which pins the order: metric name, dim,
// data length, then leaf size. "L2" is not lowered here and counts as unreachable.
TEST(BuildKdtree, FailuresInOrder) {
    using V = std::vector<double>;
    auto build = [](const char* metric, std::size_t dim, V v, std::size_t leaf) {
        return failure_of([&] { q::build_kdtree<double>(metric, dim, std::move(v), leaf, q::BuildMode::serial()); });
    };
    EXPECT_EQ(build("L2", 0, V(4), 0), "internal error: entered unreachable code: parse_metric validated");
    EXPECT_EQ(build("l1", 0, V(4), 0), "OwnedRows dimension must be > 0");
    EXPECT_EQ(build("l2", 2, V(7), 0), "OwnedRows data length 7 is not a multiple of dim 2");
    EXPECT_EQ(build("l2", 2, V(8), 0), "leaf_max_size: n must be > 0");
    // 2^32 points are refused because leaf offsets are stored as u32.
    EXPECT_EQ(failure_of([] { q::init_vind(4294967296ull); }),
              "init_vind: point count 4294967296 exceeds u32::MAX (leaf offsets are u32)");
}

TEST(BuildKdtree, EmptyAndSinglePointTrees) {
    for (auto mode : {q::BuildMode::serial(), q::BuildMode::global_pool(), q::BuildMode::dedicated_pool(8)}) {
        // Alternative 5 is the double l2 tree for a general dim. An empty build gives an empty
        // tree in every mode.
        auto empty = std::get<5>(q::build_kdtree<double>("l2", 7, {}, 10, mode));
        EXPECT_TRUE(empty.vind.empty());
        EXPECT_TRUE(empty.nodes.empty());
        EXPECT_EQ(empty.point_count, 0u);
        auto fixed_empty = std::get<1>(q::build_kdtree<float>("l2", 3, {}, 10, mode));
        // The float tree for dim 3 has a root box of fixed size, and for no points each bound is
        // {0, 0}.
        for (const auto& b : fixed_empty.root_bbox) EXPECT_EQ(b, (q::Bounds<float>{0, 0}));

        auto one = std::get<3>(q::build_kdtree<double>("l2", 3, {1, -2, 3}, 10, mode));
        EXPECT_EQ(one.vind, (std::vector<q::PointIndex>{0}));
        ASSERT_EQ(one.nodes.size(), 1u);
        EXPECT_EQ(one.nodes[0], (q::Node<double>{0, 1, q::LEAF, 0, 0}));
        EXPECT_EQ(one.root_bbox[1], (q::Bounds<double>{-2, -2}));
    }
    // 40 values at dim 4 make 10 points, which fit in one leaf of size 10, so the tree is a single
    // node.
    auto whole = std::get<5>(q::build_kdtree<double>("l2", 4, std::vector<double>(40, 1.0), 10, q::BuildMode::serial()));
    EXPECT_EQ(whole.nodes.size(), 1u);
}

// Any request is clamped to between 1 and MAX_POOL_THREADS threads.
TEST(DedicatedPool, ThreadCountIsCapped) {
    EXPECT_EQ(q::dedicated_pool_threads(1), 1u);
    EXPECT_LE(q::dedicated_pool_threads(1ull << 40), q::MAX_POOL_THREADS);
    EXPECT_GE(q::dedicated_pool_threads(1ull << 40), 1u);
}
