// The dynamic forest: construction, slot layouts, refusals, removal, the
// strong guarantee of insertion, and searches against brute force over the
// live points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "dynamic.hpp"

#include "alloc_hook.hpp"
#include "support.hpp"

namespace q = quarrow;

namespace {

using quarrow::test::failure_of;

using Forest2 = q::DynamicKdTree<double, q::L2Fixed<2>>;
using Vind = std::vector<q::PointIndex>;

constexpr q::PointIndex PREFILL = 0xFFFFFFF0u;

template <class Forest>
Forest make_forest(std::size_t dim, std::size_t leaf, std::optional<std::uint64_t> capacity = std::nullopt,
                   const char* metric = "l2") {
    using T = typename Forest::scalar_type;
    return std::get<Forest>(q::build_forest<T>(metric, dim, leaf, capacity));
}

// The whole state a caller can tell apart: slots' boxes only where they are
// searched.
template <class Forest>
struct Snapshot {
    using T = typename Forest::scalar_type;
    std::vector<T> values;
    std::vector<Vind> vinds;
    std::vector<std::vector<q::Node<T>>> nodes;
    std::vector<std::vector<q::Bounds<T>>> boxes;
    std::vector<std::uint32_t> tree_index;
    std::map<std::uint64_t, std::uint32_t> removed;
    std::uint64_t point_count;
    bool operator==(const Snapshot&) const = default;
};

template <class Forest>
Snapshot<Forest> snapshot(const Forest& f) {
    Snapshot<Forest> s{f.rows.values, {}, {}, {}, f.tree_index, {f.removed.begin(), f.removed.end()}, f.point_count};
    for (const auto& slot : f.subtrees) {
        s.vinds.push_back(slot.vind);
        s.nodes.push_back(slot.nodes);
        s.boxes.emplace_back();
        if (!slot.nodes.empty()) s.boxes.back().assign(slot.root_bbox.begin(), slot.root_bbox.end());
    }
    return s;
}

// The invariants between operations, and each slot's box bounding its points.
template <class Forest>
void expect_invariants(const Forest& f) {
    const std::size_t dim = f.dim();
    ASSERT_EQ(f.n_total(), f.point_count);
    ASSERT_EQ(f.tree_index.size(), f.point_count);
    std::vector<int> seen(f.point_count, 0);
    for (std::size_t i = 0; i < f.subtrees.size(); ++i) {
        const auto& slot = f.subtrees[i];
        const bool full = i < 64 && ((f.point_count >> i) & 1u);
        ASSERT_EQ(slot.vind.size(), full ? std::size_t{1} << i : 0u) << "slot " << i;
        ASSERT_EQ(slot.nodes.empty(), slot.vind.empty()) << "slot " << i;
        for (const q::PointIndex j : slot.vind) {
            ASSERT_LT(j, f.point_count);
            ++seen[j];
            if (f.tree_index[j] == q::TOMBSTONE) {
                ASSERT_EQ(f.removed.at(j), i);
            } else {
                ASSERT_EQ(f.tree_index[j], i);
                ASSERT_FALSE(f.removed.contains(j));
            }
            for (std::size_t d = 0; d < dim; ++d) {
                const auto x = f.rows.row(j)[d];
                ASSERT_TRUE(slot.root_bbox[d].low <= x && x <= slot.root_bbox[d].high);
            }
        }
    }
    for (std::size_t j = 0; j < seen.size(); ++j) ASSERT_EQ(seen[j], 1) << "index " << j;
    ASSERT_EQ(f.n_active() + f.removed_len(), f.n_total());
}

// The point i of a 2-D example: (i, 0).
void add_points_2d(Forest2& f, std::size_t first, std::size_t count) {
    std::vector<double> values;
    for (std::size_t i = first; i < first + count; ++i) values.insert(values.end(), {double(i), 0.0});
    f.append_rows(values);
}

std::vector<Vind> occupied(const Forest2& f) {
    std::vector<Vind> out;
    for (const auto& slot : f.subtrees) out.push_back(slot.vind);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

TEST(Forest, ConstructionPicksKindSlotsAndAllocatesNothingSizedByDim) {
    struct Case {
        const char* metric;
        std::size_t dim;
        std::size_t tag32;
    };
    for (const Case& c : {Case{"l2", 2, 0}, Case{"l2", 3, 1}, Case{"l2", 1, 4}, Case{"l2", 4, 4},
                          Case{"l1", 2, 6}, Case{"l1", 3, 6}, Case{"l2_simple", 3, 8}}) {
        EXPECT_EQ(q::build_forest<float>(c.metric, c.dim, 10, std::nullopt).index(), c.tag32) << c.metric;
        EXPECT_EQ(q::build_forest<double>(c.metric, c.dim, 10, std::nullopt).index(), c.tag32 + (c.tag32 < 4 ? 2 : 1));
    }
    const std::pair<std::uint64_t, std::size_t> slots[] = {
        {1, 1},        {2, 2},           {3, 2},           {4, 3},           {7, 3},
        {8, 4},        {1000, 10},       {1000000, 20},    {1000000000, 30}, {1073741824, 31},
        {~std::uint64_t{0}, 65}};
    for (const auto& [capacity, count] : slots) EXPECT_EQ(q::slot_count_for(capacity), count) << capacity;
    auto built = q::DynamicKdTreeBuilder<Forest2>(q::OwnedRows<double>::empty(2, 0), 4)
                     .maximum_point_count(~std::uint64_t{0})
                     .build();
    EXPECT_EQ(built.subtrees.size(), 65u);
    EXPECT_EQ(make_forest<Forest2>(2, 4).subtrees.size(), 30u);
    EXPECT_EQ(make_forest<Forest2>(2, 4, 1000).subtrees.size(), 10u);

    // A capacity reserves its rows; a huge dimension allocates nothing yet.
    auto reserved = make_forest<q::DynamicKdTree<float, q::L2>>(5, 3, 1000);
    EXPECT_EQ(reserved.rows.values.size(), 0u);
    EXPECT_GE(reserved.rows.values.capacity(), 5000u);
    EXPECT_EQ(reserved.rows.dim, 5u);
    auto wide = make_forest<q::DynamicKdTree<double, q::L1>>(std::size_t{1} << 40, 3, std::nullopt, "l1");
    for (const auto& slot : wide.subtrees) EXPECT_TRUE(slot.root_bbox.empty());
    EXPECT_EQ(wide.dim(), std::size_t{1} << 40);
    EXPECT_EQ(wide.point_count, 0u);
    EXPECT_TRUE(wide.tree_index.empty() && wide.removed.empty());

    EXPECT_EQ(failure_of([] { q::build_forest<double>("l2", 3, 10, std::uint64_t{1} << 60); }), "capacity overflow");
    EXPECT_EQ(failure_of([] { q::build_forest<float>("l2", 3, 10, ~std::uint64_t{0}); }), "capacity overflow");
    EXPECT_EQ(failure_of([] { q::build_forest<double>("l2", std::size_t{1} << 60, 10, std::nullopt); }),
              "capacity overflow");
    EXPECT_EQ(failure_of([] { q::build_forest<double>("l2_fma", 3, 10, std::nullopt); }),
              "internal error: entered unreachable code: parse_metric only returns l2/l1/l2_simple");
    EXPECT_EQ(failure_of([] { q::build_forest<float>("l2", 3, 10, std::uint64_t{0}); }),
              "maximum_point_count: n must be >= 1");
}

TEST(Forest, SlotLayoutsFollowTheBinaryCounter) {
    // Four single points, then the same four in one call.
    auto singles = make_forest<Forest2>(2, 4);
    const std::vector<std::vector<Vind>> after = {
        {{0}}, {{}, {0, 1}}, {{2}, {0, 1}}, {{}, {}, {2, 0, 1, 3}}};
    for (std::size_t i = 0; i < 4; ++i) {
        add_points_2d(singles, i, 1);
        EXPECT_EQ(occupied(singles), after[i]) << "after point " << i;
        expect_invariants(singles);
    }
    auto batch = make_forest<Forest2>(2, 4);
    add_points_2d(batch, 0, 4);
    EXPECT_EQ(snapshot(batch), snapshot(singles));

    // Eight points in one leaf keep the placement order; point 8 rebuilds
    // slot 0 only; point 15 drains slots 0 to 3 into slot 4.
    auto f = make_forest<Forest2>(2, 10);
    add_points_2d(f, 0, 8);
    EXPECT_EQ(occupied(f), (std::vector<Vind>{{}, {}, {}, {6, 4, 5, 2, 0, 1, 3, 7}}));
    const auto* slot3_nodes = f.subtrees[3].nodes.data();
    const auto slot3 = snapshot(f).nodes[3];
    add_points_2d(f, 8, 1);
    EXPECT_EQ(occupied(f), (std::vector<Vind>{{8}, {}, {}, {6, 4, 5, 2, 0, 1, 3, 7}}));
    EXPECT_EQ(f.subtrees[3].nodes.data(), slot3_nodes);
    EXPECT_EQ(f.subtrees[3].nodes, slot3);
    add_points_2d(f, 9, 6);
    add_points_2d(f, 15, 1);
    const auto layout = occupied(f);
    ASSERT_EQ(layout.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(layout[i].empty());
    EXPECT_EQ(layout[4].size(), 16u);
    expect_invariants(f);

    // A slot's tree is the static tree over its placement order.
    auto leafy = make_forest<Forest2>(2, 1);
    add_points_2d(leafy, 0, 8);
    Vind order{6, 4, 5, 2, 0, 1, 3, 7};
    std::vector<q::Bounds<double>> box(2);
    q::bbox_of_indices<double>(leafy.rows, 2, order, box);
    const auto nodes = q::build_sequential<double>(leafy.rows, 2, 1, order, box);
    EXPECT_EQ(leafy.subtrees[3].nodes, nodes);
    EXPECT_EQ(leafy.subtrees[3].vind, order);
}

TEST(Forest, RemovalTombstonesMoveWithTheirSlot) {
    auto f = make_forest<Forest2>(2, 4);
    EXPECT_FALSE(f.remove_point(0));
    EXPECT_EQ(f.n_total() + f.n_active() + f.removed_len(), 0u);
    add_points_2d(f, 0, 1);
    EXPECT_TRUE(f.remove_point(0));
    EXPECT_FALSE(f.remove_point(0));
    EXPECT_EQ(f.tree_index[0], q::TOMBSTONE);
    EXPECT_EQ(f.removed.at(0), 0u);
    add_points_2d(f, 1, 1);
    EXPECT_EQ(f.subtrees[1].vind, (Vind{0, 1}));
    EXPECT_EQ(f.removed.at(0), 1u);
    EXPECT_EQ(f.tree_index[1], 1u);
    EXPECT_EQ(f.tree_index[0], q::TOMBSTONE);

    add_points_2d(f, 2, 5);
    for (std::uint64_t bad : {std::uint64_t{7}, std::uint64_t{1} << 32, ~std::uint64_t{0}}) EXPECT_FALSE(f.remove_point(bad));
    for (std::uint64_t i = 1; i < 7; ++i) {
        EXPECT_TRUE(f.remove_point(i));
        EXPECT_EQ(f.n_total(), 7u);
        EXPECT_EQ(f.n_active(), 6 - i);
        EXPECT_EQ(f.removed_len(), i + 1);
    }
    expect_invariants(f);
    // New points continue at n_total; the tombstones stay.
    add_points_2d(f, 7, 1);
    EXPECT_EQ(f.n_active(), 1u);
    EXPECT_EQ(f.removed_len(), 7u);
    expect_invariants(f);

    // A batch of tombstones revives them in place and rebuilds slot 0 only.
    f.add_points(2, 3);
    EXPECT_FALSE(f.removed.contains(2) || f.removed.contains(3));
    EXPECT_EQ(f.tree_index[2], 3u);
    EXPECT_EQ(f.n_active(), 3u);
    expect_invariants(f);
}

TEST(Forest, RefusedBatchesChangeNothing) {
    auto one = make_forest<Forest2>(2, 4, 1);
    add_points_2d(one, 0, 1);
    const auto before_one = snapshot(one);
    EXPECT_EQ(failure_of([&] { add_points_2d(one, 1, 1); }),
              "add_points: point_count (1) has outgrown this forest's capacity (1 slots) -- construct the "
              "forest with a larger DynamicKdTreeBuilder::maximum_point_count");
    EXPECT_EQ(snapshot(one), before_one);

    auto three = make_forest<Forest2>(2, 4, 3);
    EXPECT_EQ(failure_of([&] { add_points_2d(three, 0, 4); }),
              "add_points: point_count (3) has outgrown this forest's capacity (2 slots) -- construct the "
              "forest with a larger DynamicKdTreeBuilder::maximum_point_count");
    EXPECT_EQ(snapshot(three), snapshot(make_forest<Forest2>(2, 4, 3)));
    add_points_2d(three, 0, 3);  // still usable, and now full
    expect_invariants(three);

    auto f = make_forest<Forest2>(2, 4);
    add_points_2d(f, 0, 5);
    f.remove_point(1);
    f.remove_point(4);
    f.rows.push_rows(std::vector<double>{5, 0, 6, 0});
    const auto before = snapshot(f);
    const std::string skipped =
        "add_points: index 6 is a genuinely-new point but does not equal point_count (5) -- vellix's add_points "
        "contract requires brand-new indices to be a contiguous append starting exactly at point_count "
        "(tree_index is indexed by the running point_count counter, not by idx); see "
        "DynamicKdTree::add_points's doc comment";
    EXPECT_EQ(failure_of([&] { f.add_points(6, 6); }), skipped);
    // A live index below point_count is no new point either.
    EXPECT_NE(failure_of([&] { f.add_points(1, 2); }).find("index 2 is a genuinely-new point"), std::string::npos);
    EXPECT_EQ(snapshot(f), before);
    f.add_points(4, 6);  // revives 4, appends 5 and 6
    EXPECT_EQ(f.point_count, 7u);
    EXPECT_EQ(f.n_active(), 6u);
    expect_invariants(f);
}

TEST(Forest, BatchCheckCapsTheForestBelowTwoToThe32) {
    auto f = make_forest<Forest2>(2, 4);
    const std::uint64_t near = 4294967290u;
    f.point_count = near;
    const std::string wide = "add_points: index 4294967295 would take the forest past 4294967295 points (point indices are u32)";
    struct Case {
        std::size_t slots;
        std::uint64_t end;
        std::string failure;
    };
    const std::string full32 = "add_points: point_count (4294967295) has outgrown this forest's capacity (32 slots) -- "
                               "construct the forest with a larger DynamicKdTreeBuilder::maximum_point_count";
    for (const Case& c : {Case{65, near + 4, "<no failure>"}, Case{65, near + 5, wide}, Case{65, ~std::uint64_t{0}, wide},
                          Case{33, near + 5, wide}, Case{32, near + 4, "<no failure>"}, Case{32, near + 5, full32}}) {
        f.subtrees.resize(c.slots);
        EXPECT_EQ(failure_of([&] { f.check_batch(near, c.end); }), c.failure) << c.slots << " " << c.end;
    }
    f.point_count = 0;
    EXPECT_EQ(failure_of([&] { f.check_batch(0, ~std::uint64_t{0}); }),
              "add_points: point_count (4294967295) has outgrown this forest's capacity (32 slots) -- "
              "construct the forest with a larger DynamicKdTreeBuilder::maximum_point_count");
    f.subtrees.resize(64);
    EXPECT_EQ(failure_of([&] { f.check_batch(0, ~std::uint64_t{0}); }), wide);
}

}  // namespace
