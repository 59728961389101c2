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

// Sentinel that knn writes into every index slot before a search. Any entry still equal to it
// afterwards was never written, which marks the end of the found prefix. No forest in these tests
// gets anywhere near this many points.
constexpr q::PointIndex PREFILL = 0xFFFFFFF0u;

// build_forest returns a variant whose alternative depends on the metric name, the dimension and
// T. std::get throws std::bad_variant_access if the arguments select a kind other than Forest, so
// each caller must pass a matching Forest type.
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
    // Flat row storage, compared value by value.
    std::vector<T> values;
    // One entry per slot, in slot order, including empty slots.
    std::vector<Vind> vinds;
    std::vector<std::vector<q::Node<T>>> nodes;
    std::vector<std::vector<q::Bounds<T>>> boxes;
    // Per point: the slot holding it, or TOMBSTONE once it is removed.
    std::vector<std::uint32_t> tree_index;
    // Copied into an ordered map, so == compares the removed entries by content whatever container
    // the forest itself uses.
    std::map<std::uint64_t, std::uint32_t> removed;
    std::uint64_t point_count;
    // The defaulted member-wise == lets one comparison check both that a refused or failed
    // operation changed nothing and that a successful one matches a reference forest.
    bool operator==(const Snapshot&) const = default;
};

template <class Forest>
Snapshot<Forest> snapshot(const Forest& f) {
    // Aggregate initialisation follows the field order. vinds, nodes and boxes start empty and are
    // filled one slot at a time below.
    Snapshot<Forest> s{f.rows.values, {}, {}, {}, f.tree_index, {f.removed.begin(), f.removed.end()}, f.point_count};
    for (const auto& slot : f.subtrees) {
        s.vinds.push_back(slot.vind);
        s.nodes.push_back(slot.nodes);
        s.boxes.emplace_back();
        // Boxes are recorded only for slots that have nodes. A stale box left in an emptied slot
        // is never searched, so it must not make two equivalent forests compare unequal.
        if (!slot.nodes.empty()) s.boxes.back().assign(slot.root_bbox.begin(), slot.root_bbox.end());
    }
    return s;
}

// The invariants between operations, and each slot's box bounding its points'
// numeric coordinates.
template <class Forest>
void expect_invariants(const Forest& f) {
    // ASSERT_* inside a void helper only returns from the helper. Callers keep running after a
    // failure, and gtest still records it.
    const std::size_t dim = f.dim();
    ASSERT_EQ(f.n_total(), f.point_count);
    ASSERT_EQ(f.tree_index.size(), f.point_count);
    std::vector<int> seen(f.point_count, 0);
    for (std::size_t i = 0; i < f.subtrees.size(); ++i) {
        const auto& slot = f.subtrees[i];
        // Slots follow a binary counter: slot i is full exactly when bit i of point_count is set.
        // For example, point_count 5 (101b) means slots 0 and 2 hold 1 and 4 points. The i < 64
        // guard is needed because shifting a 64-bit value by 64 or more is undefined, and a forest
        // can have 65 slots.
        const bool full = i < 64 && ((f.point_count >> i) & 1u);
        ASSERT_EQ(slot.vind.size(), full ? std::size_t{1} << i : 0u) << "slot " << i;
        // A slot has a tree exactly when it has points; no empty slot keeps stale nodes.
        ASSERT_EQ(slot.nodes.empty(), slot.vind.empty()) << "slot " << i;
        for (const q::PointIndex j : slot.vind) {
            ASSERT_LT(j, f.point_count);
            ++seen[j];
            // Tombstoned points stay inside their slot's vind. The removed map must name that
            // slot, while live points must be in tree_index and absent from removed.
            if (f.tree_index[j] == q::TOMBSTONE) {
                ASSERT_EQ(f.removed.at(j), i);
            } else {
                ASSERT_EQ(f.tree_index[j], i);
                ASSERT_FALSE(f.removed.contains(j));
            }
            for (std::size_t d = 0; d < dim; ++d) {
                const auto x = f.rows.row(j)[d];
                // x == x is false only for NaN. NaN coordinates are skipped because no box can
                // contain them, but infinities must still lie within the box.
                if (x == x) {
                    ASSERT_TRUE(slot.root_bbox[d].low <= x && x <= slot.root_bbox[d].high);
                }
            }
        }
    }
    // Every index below point_count, live or tombstoned, appears in exactly one slot.
    for (std::size_t j = 0; j < seen.size(); ++j) ASSERT_EQ(seen[j], 1) << "index " << j;
    // Live and removed points together account for every point ever added.
    ASSERT_EQ(f.n_active() + f.removed_len(), f.n_total());
}

// The point i of a 2-D example: (i, 0).
void add_points_2d(Forest2& f, std::size_t first, std::size_t count) {
    std::vector<double> values;
    // Point i sits at (i, 0), so its distance from the origin grows with its index.
    for (std::size_t i = first; i < first + count; ++i) values.insert(values.end(), {double(i), 0.0});
    // append_rows takes row-major values, dim per row; here that is two per point.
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
    // tag32 is the variant index expected for float. The double alternative is expected 2 further
    // on for tags below 4 and 1 further on otherwise. For example, l2 in dim 3 gives 1 for float
    // and 3 for double, and l1 gives 6 and 7.
    for (const Case& c : {Case{"l2", 2, 0}, Case{"l2", 3, 1}, Case{"l2", 1, 4}, Case{"l2", 4, 4},
                          Case{"l1", 2, 6}, Case{"l1", 3, 6}, Case{"l2_simple", 3, 8}}) {
        EXPECT_EQ(q::build_forest<float>(c.metric, c.dim, 10, std::nullopt).index(), c.tag32) << c.metric;
        EXPECT_EQ(q::build_forest<double>(c.metric, c.dim, 10, std::nullopt).index(), c.tag32 + (c.tag32 < 4 ? 2 : 1));
    }
    // Each expected count is the capacity's bit length, except for the all-ones capacity, which
    // gets 65. For example, 7 (111b) needs 3 slots, 8 (1000b) needs 4, 1000 (below 1024) needs 10,
    // and 2^30 needs 31.
    const std::pair<std::uint64_t, std::size_t> slots[] = {
        {1, 1},        {2, 2},           {3, 2},           {4, 3},           {7, 3},
        {8, 4},        {1000, 10},       {1000000, 20},    {1000000000, 30}, {1073741824, 31},
        {~std::uint64_t{0}, 65}};
    // slot_count_for maps a capacity to the number of slots the forest will hold.
    for (const auto& [capacity, count] : slots) EXPECT_EQ(q::slot_count_for(capacity), count) << capacity;
    auto built = q::DynamicKdTreeBuilder<Forest2>(q::OwnedRows<double>::empty(2, 0), 4)
                     .maximum_point_count(~std::uint64_t{0})
                     .build();
    // The builder honours the all-ones capacity, giving the 65 slots computed above.
    EXPECT_EQ(built.subtrees.size(), 65u);
    // With no capacity, a forest gets 30 slots.
    EXPECT_EQ(make_forest<Forest2>(2, 4).subtrees.size(), 30u);
    EXPECT_EQ(make_forest<Forest2>(2, 4, 1000).subtrees.size(), 10u);

    // A capacity reserves its rows; a huge dimension allocates nothing yet.
    auto reserved = make_forest<q::DynamicKdTree<float, q::L2>>(5, 3, 1000);
    // A capacity of 1000 in dim 5 reserves at least 5000 values but stores none yet.
    EXPECT_EQ(reserved.rows.values.size(), 0u);
    EXPECT_GE(reserved.rows.values.capacity(), 5000u);
    EXPECT_EQ(reserved.rows.dim, 5u);
    // A dimension of 2^40 would exhaust memory if anything were sized by dim at construction. The
    // checks below show that every slot's box is still empty.
    auto wide = make_forest<q::DynamicKdTree<double, q::L1>>(std::size_t{1} << 40, 3, std::nullopt, "l1");
    for (const auto& slot : wide.subtrees) EXPECT_TRUE(slot.root_bbox.empty());
    EXPECT_EQ(wide.dim(), std::size_t{1} << 40);
    EXPECT_EQ(wide.point_count, 0u);
    EXPECT_TRUE(wide.tree_index.empty() && wide.removed.empty());

    // Capacities whose row storage (capacity times dim values) cannot be sized are refused with
    // the same message, and so is a dimension of 2^60 alone.
    EXPECT_EQ(failure_of([] { q::build_forest<double>("l2", 3, 10, std::uint64_t{1} << 60); }), "capacity overflow");
    EXPECT_EQ(failure_of([] { q::build_forest<float>("l2", 3, 10, ~std::uint64_t{0}); }), "capacity overflow");
    EXPECT_EQ(failure_of([] { q::build_forest<double>("l2", std::size_t{1} << 60, 10, std::nullopt); }),
              "capacity overflow");
    // A metric name that build_forest does not recognise ends in this internal unreachable-code
    // message.
    EXPECT_EQ(failure_of([] { q::build_forest<double>("l2_fma", 3, 10, std::nullopt); }),
              "internal error: entered unreachable code: parse_metric only returns l2/l1/l2_simple");
    // A capacity of zero is refused by maximum_point_count.
    EXPECT_EQ(failure_of([] { q::build_forest<float>("l2", 3, 10, std::uint64_t{0}); }),
              "maximum_point_count: n must be >= 1");
}

TEST(Forest, SlotLayoutsFollowTheBinaryCounter) {
    // Four single points, then the same four in one call.
    auto singles = make_forest<Forest2>(2, 4);
    // Adding points one at a time: point 1 merges slot 0 into slot 1, and point 3 drains slots 0
    // and 1 into slot 2. The merged order is slot 0's contents, then slot 1's, then the new point,
    // giving {2, 0, 1, 3}.
    const std::vector<std::vector<Vind>> after = {
        {{0}}, {{}, {0, 1}}, {{2}, {0, 1}}, {{}, {}, {2, 0, 1, 3}}};
    for (std::size_t i = 0; i < 4; ++i) {
        add_points_2d(singles, i, 1);
        EXPECT_EQ(occupied(singles), after[i]) << "after point " << i;
        expect_invariants(singles);
    }
    auto batch = make_forest<Forest2>(2, 4);
    add_points_2d(batch, 0, 4);
    // A batch of four must give the same forest as four single additions, including rows, slots
    // and tree_index.
    EXPECT_EQ(snapshot(batch), snapshot(singles));

    // Eight points in one leaf keep the placement order; point 8 rebuilds
    // slot 0 only; point 15 drains slots 0 to 3 into slot 4.
    auto f = make_forest<Forest2>(2, 10);
    add_points_2d(f, 0, 8);
    // With a leaf size of 10, the eight points form one leaf, so vind shows the placement order.
    // That order follows the same rule: slot 0 {6}, slot 1 {4, 5}, slot 2 {2, 0, 1, 3}, then point
    // 7.
    EXPECT_EQ(occupied(f), (std::vector<Vind>{{}, {}, {}, {6, 4, 5, 2, 0, 1, 3, 7}}));
    // Both the address and the contents of slot 3's nodes are kept, to prove that adding point 8
    // neither rebuilt nor reallocated that slot.
    const auto* slot3_nodes = f.subtrees[3].nodes.data();
    const auto slot3 = snapshot(f).nodes[3];
    add_points_2d(f, 8, 1);
    EXPECT_EQ(occupied(f), (std::vector<Vind>{{8}, {}, {}, {6, 4, 5, 2, 0, 1, 3, 7}}));
    EXPECT_EQ(f.subtrees[3].nodes.data(), slot3_nodes);
    EXPECT_EQ(f.subtrees[3].nodes, slot3);
    // Points 9 to 14 bring point_count to 15 (1111b). Point 15 carries the count to 16 (10000b),
    // so slot 4 holds all 16 points.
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
    // The static builder, run over the same rows in the slot's placement order, must give exactly
    // the slot's nodes. box receives the bounds it computes.
    const auto nodes = q::build_sequential<double>(q::IndexedSlice<double>(leafy.rows, order), 2, 1,
                                                   std::span<q::Bounds<double>>(box));
    EXPECT_EQ(leafy.subtrees[3].nodes, nodes);
    EXPECT_EQ(leafy.subtrees[3].vind, order);
}

TEST(Forest, RemovalTombstonesMoveWithTheirSlot) {
    auto f = make_forest<Forest2>(2, 4);
    // Removing from an empty forest fails and leaves every count at zero.
    EXPECT_FALSE(f.remove_point(0));
    EXPECT_EQ(f.n_total() + f.n_active() + f.removed_len(), 0u);
    add_points_2d(f, 0, 1);
    EXPECT_TRUE(f.remove_point(0));
    // A second removal of the same point fails: removal is not repeated.
    EXPECT_FALSE(f.remove_point(0));
    EXPECT_EQ(f.tree_index[0], q::TOMBSTONE);
    EXPECT_EQ(f.removed.at(0), 0u);
    // Point 1 merges slot 0 into slot 1. The tombstone moves with it: removed now names slot 1,
    // and tree_index[0] stays TOMBSTONE.
    add_points_2d(f, 1, 1);
    EXPECT_EQ(f.subtrees[1].vind, (Vind{0, 1}));
    EXPECT_EQ(f.removed.at(0), 1u);
    EXPECT_EQ(f.tree_index[1], 1u);
    EXPECT_EQ(f.tree_index[0], q::TOMBSTONE);

    add_points_2d(f, 2, 5);
    // Index 7 equals point_count, 2^32 is past the u32 index range, and the all-ones value is out
    // of range too. Each is refused.
    for (std::uint64_t bad : {std::uint64_t{7}, std::uint64_t{1} << 32, ~std::uint64_t{0}}) EXPECT_FALSE(f.remove_point(bad));
    // Point 0 is already removed, so after removing i the forest has 6 - i live points and i + 1
    // removed ones out of 7.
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
    // A capacity of 1 gives a single slot, so a second point has nowhere to go.
    auto one = make_forest<Forest2>(2, 4, 1);
    add_points_2d(one, 0, 1);
    const auto before_one = snapshot(one);
    EXPECT_EQ(failure_of([&] { add_points_2d(one, 1, 1); }),
              "add_points: point_count (1) has outgrown this forest's capacity (1 slots) -- construct the "
              "forest with a larger DynamicKdTreeBuilder::maximum_point_count");
    // The refused call must leave the forest exactly as it was.
    EXPECT_EQ(snapshot(one), before_one);

    auto three = make_forest<Forest2>(2, 4, 3);
    // A capacity of 3 gives 2 slots, holding at most 3 points. A batch of 4 is refused as a whole:
    // nothing of it is added, and the forest still equals a fresh one.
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
    // push_rows stores rows 5 and 6 without adding them to any slot, so point_count stays at 5
    // while the rows exist.
    f.rows.push_rows(std::vector<double>{5, 0, 6, 0});
    const auto before = snapshot(f);
    const std::string skipped =
        "add_points: index 6 is a genuinely-new point but does not equal point_count (5) -- the add_points "
        "contract requires brand-new indices to be a contiguous append starting exactly at point_count "
        "(tree_index is indexed by the running point_count counter, not by idx); see "
        "DynamicKdTree::add_points's doc comment";
    // Index 6 would skip index 5. New indices must continue exactly at point_count, so the whole
    // call is refused.
    EXPECT_EQ(failure_of([&] { f.add_points(6, 6); }), skipped);
    // A live index below point_count is no new point either.
    EXPECT_NE(failure_of([&] { f.add_points(1, 2); }).find("index 2 is a genuinely-new point"), std::string::npos);
    // Both refusals leave every field of the forest unchanged.
    EXPECT_EQ(snapshot(f), before);
    // Point 4 is a tombstone, so it is revived, while 5 and 6 continue at point_count. That gives
    // 7 points with only point 1 still removed.
    f.add_points(4, 6);  // revives 4, appends 5 and 6
    EXPECT_EQ(f.point_count, 7u);
    EXPECT_EQ(f.n_active(), 6u);
    expect_invariants(f);
}

TEST(Forest, BatchCheckCapsTheForestBelowTwoToThe32) {
    auto f = make_forest<Forest2>(2, 4);
    // near is 2^32 - 6. Setting point_count directly tests check_batch at the edge of the u32
    // index range without adding billions of points.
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
    // Ending the batch at near + 4 (2^32 - 2) is accepted, while near + 5 is the index 2^32 - 1
    // and is refused as too wide. With 32 slots, which hold at most 2^32 - 1 points, the capacity
    // refusal is reported instead of the width one.
    for (const Case& c : {Case{65, near + 4, "<no failure>"}, Case{65, near + 5, wide}, Case{65, ~std::uint64_t{0}, wide},
                          Case{33, near + 5, wide}, Case{32, near + 4, "<no failure>"}, Case{32, near + 5, full32}}) {
        // The capacity check_batch enforces follows the slot count, so resizing subtrees changes
        // which refusal applies.
        f.subtrees.resize(c.slots);
        EXPECT_EQ(failure_of([&] { f.check_batch(near, c.end); }), c.failure) << c.slots << " " << c.end;
    }
    f.point_count = 0;
    EXPECT_EQ(failure_of([&] { f.check_batch(0, ~std::uint64_t{0}); }),
              "add_points: point_count (4294967295) has outgrown this forest's capacity (32 slots) -- "
              "construct the forest with a larger DynamicKdTreeBuilder::maximum_point_count");
    // With 64 slots, capacity is no longer the limit, so the u32 width refusal is reported.
    f.subtrees.resize(64);
    EXPECT_EQ(failure_of([&] { f.check_batch(0, ~std::uint64_t{0}); }), wide);
}

// ---- searches ------------------------------------------------------------------------

template <class Forest>
struct Row {
    using T = typename Forest::scalar_type;
    // Only the found prefix of a search row is kept.
    std::vector<q::PointIndex> idx;
    std::vector<T> dist;
};

// forest_knn_row over prefilled slots; the found prefix only.
template <class Forest>
Row<Forest> knn(const Forest& f, std::span<const typename Forest::scalar_type> query, std::size_t k,
                std::optional<double> r = std::nullopt, float eps = 0.0f) {
    using T = typename Forest::scalar_type;
    // Prefilling lets the loop below tell which entries the search wrote. Every entry past the
    // found prefix must keep both the sentinel and an infinite distance.
    std::vector<q::PointIndex> idx(k, PREFILL);
    std::vector<T> dist(k, std::numeric_limits<T>::infinity());
    // r is an optional radius, and eps is the approximation factor passed to the search.
    q::forest_knn_row(q::KnnRowParams<Forest>{r, f, eps}, query, idx, dist);
    Row<Forest> row;
    for (std::size_t i = 0; i < k; ++i) {
        if (idx[i] == PREFILL) {
            for (std::size_t j = i; j < k; ++j) {
                EXPECT_EQ(idx[j], PREFILL);
                EXPECT_EQ(dist[j], std::numeric_limits<T>::infinity());
            }
            break;
        }
        row.idx.push_back(idx[i]);
        row.dist.push_back(dist[i]);
    }
    return row;
}

template <class Forest>
Row<Forest> radius(const Forest& f, std::span<const typename Forest::scalar_type> query,
                   typename Forest::scalar_type r, bool sorted) {
    using T = typename Forest::scalar_type;
    std::vector<q::Hit<T>> hits;
    // The set collects into hits every point the search accepts against radius r.
    q::RadiusSet<T> set{hits, r};
    // The last argument chooses whether hits come back sorted by distance.
    q::forest_radius_row(f, set, query, 0.0f, sorted);
    Row<Forest> row;
    for (const auto& h : hits) {
        row.idx.push_back(h.index);
        row.dist.push_back(h.dist);
    }
    return row;
}

TEST(Forest, SearchesShareOneSetAcrossSlots) {
    // Points 0..7 in slot 3, point 8 in slot 0; 3 and 8 are at distance 1
    // from the origin, the others far away.
    auto f = make_forest<Forest2>(2, 2);
    std::vector<double> values;
    // Only point 3, at (1, 0), is near the origin among the first eight. The others lie at x = 10
    // + i.
    for (int i = 0; i < 8; ++i) values.insert(values.end(), {i == 3 ? 1.0 : 10.0 + i, 0.0});
    f.append_rows(values);
    // Point 9 brings point_count to 9 (1001b), so point 8, at (-1, 0), goes into slot 0 while
    // points 0 to 7 stay in slot 3.
    f.append_rows(std::vector<double>{-1.0, 0.0});
    ASSERT_EQ(f.tree_index[8], 0u);
    ASSERT_EQ(f.tree_index[3], 3u);
    const std::vector<double> origin{0.0, 0.0};
    const std::span<const double> o(origin);
    // Points 8 and 3 tie at distance 1. The test expects point 8, from slot 0, ahead of point 3,
    // from slot 3.
    EXPECT_EQ(knn(f, o, 1).idx, (Vind{8}));
    EXPECT_EQ(knn(f, o, 2).idx, (Vind{8, 3}));
    EXPECT_EQ(radius(f, o, 1.5, true).idx, (Vind{8, 3}));
    EXPECT_EQ(radius(f, o, 1.5, false).idx, (Vind{8, 3}));
    // Strict radius: points at exactly r are out; the prefill stays.
    EXPECT_TRUE(knn(f, o, 3, 1.0).idx.empty());
    EXPECT_TRUE(radius(f, o, 1.0, true).idx.empty());
    // A radius just above 1 admits both tied points.
    EXPECT_EQ(knn(f, o, 3, 1.0000001).idx, (Vind{8, 3}));
    // A NaN radius or query finds nothing.
    EXPECT_TRUE(knn(f, o, 3, std::nan("")).idx.empty());
    const std::vector<double> nan_query{std::nan(""), 0.0};
    // A NaN coordinate in the query makes every distance NaN, so nothing qualifies.
    EXPECT_TRUE(knn(f, std::span<const double>(nan_query), 3).idx.empty());
    EXPECT_TRUE(radius(f, std::span<const double>(nan_query), 1e300, true).idx.empty());

    // A removed nearest point is skipped; with every point removed, nothing.
    f.remove_point(8);
    EXPECT_EQ(knn(f, o, 1).idx, (Vind{3}));
    // Removing point 8 a second time just returns false; every point ends up removed.
    for (std::uint64_t i = 0; i < 9; ++i) f.remove_point(i);
    EXPECT_TRUE(knn(f, o, 4).idx.empty());
    EXPECT_TRUE(radius(f, o, 1e300, true).idx.empty());

    // Internal failures: short query rows (once a slot has nodes), unequal
    // output lengths.
    const std::vector<double> short_query{0.0};
    // The query-length check fails here because slots have nodes. An empty forest accepts shorter
    // queries, as the next test relies on.
    EXPECT_EQ(failure_of([&] { knn(f, std::span<const double>(short_query), 1); }),
              "query vector length 1 is shorter than dim 2");
    // idx and dist have different lengths. The message names knn_search without a radius and
    // rknn_search with one.
    std::vector<q::PointIndex> idx(2);
    std::vector<double> dist(1);
    const std::optional<double> none, one(1.0);
    const float eps = 0;
    EXPECT_EQ(failure_of([&] { q::forest_knn_row(q::KnnRowParams<Forest2>{none, f, eps}, o, idx, dist); }),
              "knn_search: out_indices/out_dists length mismatch");
    EXPECT_EQ(failure_of([&] { q::forest_knn_row(q::KnnRowParams<Forest2>{one, f, eps}, o, idx, dist); }),
              "rknn_search: out_indices/out_dists length mismatch");
}

TEST(Forest, EmptyForestsOfEveryKindFindNothing) {
    for (const char* metric : {"l2", "l1", "l2_simple"}) {
        for (std::size_t dim : {1, 2, 3, 5}) {
            // T is deduced from the argument (0.0f or 0.0), selecting the scalar type for
            // build_forest.
            auto run = [&]<class T>(T) {
                auto variant = q::build_forest<T>(metric, dim, 2, std::nullopt);
                std::visit([&](auto& forest) {
                    using F = std::decay_t<decltype(forest)>;
                    // The variant holds both float and double kinds, so the visitor is compiled
                    // for every alternative. Only alternatives whose scalar type matches T call
                    // knn and radius.
                    if constexpr (std::is_same_v<typename F::scalar_type, T>) {
                        // An empty query span is accepted, since no slot has nodes to check its
                        // length against.
                        EXPECT_TRUE(knn(forest, std::span<const T>(), 2).idx.empty());
                        EXPECT_TRUE(radius(forest, std::span<const T>(), T(1), true).idx.empty());
                    }
                }, variant);
            };
            run(0.0f);
            run(0.0);
        }
    }
}

template <class Metric, class T>
T reference_distance(const T* query, const T* x, std::size_t dim) {
    // Each metric is paired with its portable distance. Every metric other than L1 and L2Simple,
    // including the fixed-dimension L2, uses l2_portable.
    if constexpr (std::is_same_v<Metric, q::L1>) {
        return q::l1_portable(query, x, dim);
    } else if constexpr (std::is_same_v<Metric, q::L2Simple>) {
        return q::l2_simple_portable(query, x, dim);
    } else {
        return q::l2_portable(query, x, dim);
    }
}

template <class T>
using Ranked = std::vector<std::pair<T, q::PointIndex>>;

// (distance, index) of every live point at a numeric distance, ascending.
template <class Forest>
Ranked<typename Forest::scalar_type> brute(const Forest& f, std::span<const typename Forest::scalar_type> query) {
    using Metric = typename Forest::metric_type;
    Ranked<typename Forest::scalar_type> all;
    // Tombstoned points are skipped, so only live points are ranked.
    for (q::PointIndex p = 0; p < f.point_count; ++p) {
        if (f.tree_index[p] == q::TOMBSTONE) continue;
        const auto d = reference_distance<Metric>(query.data(), f.rows.row_ptr(p), f.dim());
        if (d == d) all.emplace_back(d, p);  // a NaN distance never qualifies
    }
    // Pairs sort by distance, then by index, giving a deterministic reference order even when
    // distances tie.
    std::sort(all.begin(), all.end());
    return all;
}

// The entries of `all` strictly below `bound`.
template <class T>
Ranked<T> below(const Ranked<T>& all, T bound) {
    Ranked<T> out;
    for (const auto& e : all) {
        // The comparison is strict, so points at exactly bound are excluded, and a NaN bound
        // admits nothing.
        if (bound > e.first) out.push_back(e);
    }
    return out;
}

// k-nearest results: the brute-force distances, each index live, distinct and
// at its reported distance (equal distances may come in any index order).
template <class Forest>
void expect_knn(const Forest& f, std::span<const typename Forest::scalar_type> query,
                const Ranked<typename Forest::scalar_type>& live, std::size_t k, std::optional<double> r,
                float eps = 0.0f) {
    using T = typename Forest::scalar_type;
    using Metric = typename Forest::metric_type;
    const auto row = knn(f, query, k, r, eps);
    // Without a radius, the bound is the largest finite value, so points at infinite distance are
    // never expected.
    const auto all = below(live, r ? q::to_scalar<T>(*r) : q::largest_finite<T>());
    // The row must hold k results, or every qualifying point if fewer qualify.
    ASSERT_EQ(row.dist.size(), std::min(k, all.size()));
    std::set<q::PointIndex> distinct;
    for (std::size_t i = 0; i < row.dist.size(); ++i) {
        if (eps == 0.0f) {
            // With eps 0, rank i must have exactly the i-th reference distance. Which index comes
            // first among ties is not checked.
            ASSERT_EQ(row.dist[i], all[i].first) << "rank " << i;
        } else {
            // With eps, each rank may exceed the true rank distance by the factor 1 + eps, plus
            // 1e-4 relative slack for rounding.
            ASSERT_LE(row.dist[i], all[i].first * T(1 + eps) * T(1.0001));
        }
        ASSERT_NE(f.tree_index.at(row.idx[i]), q::TOMBSTONE);
        // The reported distance must equal the portable distance exactly, not just approximately.
        ASSERT_EQ(reference_distance<Metric>(query.data(), f.rows.row_ptr(row.idx[i]), f.dim()), row.dist[i]);
        ASSERT_TRUE(distinct.insert(row.idx[i]).second);
    }
}

// Radius results: the brute-force set; sorted ones ascending, unsorted ones in
// slot order; equal distances in slot order either way.
template <class Forest>
void expect_radius(const Forest& f, std::span<const typename Forest::scalar_type> query,
                   const Ranked<typename Forest::scalar_type>& live, typename Forest::scalar_type r) {
    const auto expected = below(live, r);
    for (bool sorted : {true, false}) {
        const auto row = radius(f, query, r, sorted);
        Ranked<typename Forest::scalar_type> got;
        for (std::size_t i = 0; i < row.idx.size(); ++i) {
            got.emplace_back(row.dist[i], row.idx[i]);
            if (i == 0) continue;
            // Slots are compared through tree_index. Sorted rows order ties by slot, and unsorted
            // rows must not go back to a lower slot.
            const auto slot = f.tree_index[row.idx[i]];
            const auto prev_slot = f.tree_index[row.idx[i - 1]];
            if (sorted) {
                ASSERT_LE(row.dist[i - 1], row.dist[i]);
                if (row.dist[i - 1] == row.dist[i]) {
                    ASSERT_LE(prev_slot, slot);
                }
            } else {
                ASSERT_LE(prev_slot, slot);
            }
        }
        // After the order checks, the row must match the reference as a set of (distance, index)
        // pairs.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, expected) << (sorted ? "sorted" : "unsorted");
    }
}

struct RandomCase {
    const char* metric;
    std::size_t dim;
};

class ForestRandom : public ::testing::TestWithParam<RandomCase> {};

// Seeded runs of additions (batches of 1, 2, 7 and thousands, some rows
// repeated), removals and queries against brute force over the live points,
// for leaf sizes 1, 2, 10 and both scalar types.
TEST_P(ForestRandom, SequencesMatchBruteForce) {
    const RandomCase& c = GetParam();
    // Together these batches add 3345 points, within the 30 slots of a forest built without a
    // capacity.
    const std::size_t batches[] = {1, 1, 2, 7, 1, 7, 2, 1, 2600, 1, 2, 7, 7, 1, 1, 1, 700, 2, 1};
    // The seed depends on the dimension and the metric name's second character. Each scalar-type
    // run increments it, so no two runs of one case share a random stream.
    unsigned seed = static_cast<unsigned>(c.dim * 131 + c.metric[1]);
    for (std::size_t leaf : {1, 2, 10}) {
        auto run = [&]<class T>(T) {
            SCOPED_TRACE(std::string(c.metric) + " dim " + std::to_string(c.dim) + " leaf " +
                         std::to_string(leaf) + (sizeof(T) == 4 ? " f32" : " f64"));
            // mt19937_64 is a fixed engine, so every run is reproducible from its seed.
            std::mt19937_64 rng(++seed);
            std::uniform_real_distribution<double> coord(-10, 10), wide(-12, 12);
            auto variant = q::build_forest<T>(c.metric, c.dim, leaf, std::nullopt);
            std::visit([&](auto& f) {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<typename F::scalar_type, T>) {
                    const std::size_t dim = c.dim;
                    std::vector<T> query(dim);
                    for (const std::size_t m : batches) {
                        std::vector<T> values(m * dim);
                        for (auto& x : values) x = T(coord(rng));
                        // Repeat an earlier row now and then: equal distances.
                        if (f.n_total() > 0 && rng() % 2) {
                            const auto from = f.rows.row(rng() % f.n_total());
                            std::copy(from.begin(), from.end(), values.begin());
                        }
                        const std::uint64_t before = f.n_total();
                        f.append_rows(values);
                        ASSERT_EQ(f.n_total(), before + m);
                        for (std::size_t i = 0; i < 1 + m / 20; ++i) {
                            // The range extends 3 past n_total, so some removals target indices
                            // that never existed and must return false. A batch removes 1 + m/20
                            // points; for example, the 2600-point batch removes 131.
                            const std::uint64_t idx = rng() % (f.n_total() + 3);
                            // The expected result is computed from the forest's own state: only a
                            // live index below point_count can be removed.
                            const bool live = idx < f.point_count && f.tree_index[idx] != q::TOMBSTONE;
                            ASSERT_EQ(f.remove_point(idx), live);
                        }
                        expect_invariants(f);
                        for (int j = 0; j < 4; ++j) {
                            for (auto& x : query) x = T(wide(rng));
                            // The first query copies an existing row, so some point may sit at
                            // distance zero, and possibly several if that row was repeated.
                            if (j == 0) {
                                const auto at = f.rows.row(rng() % f.n_total());
                                std::copy(at.begin(), at.end(), query.begin());
                            }
                            const std::span<const T> qs(query);
                            const auto live = brute(f, qs);
                            expect_knn(f, qs, live, 1, std::nullopt);
                            expect_knn(f, qs, live, 7, std::nullopt);
                            expect_knn(f, qs, live, 3, std::nullopt, 0.5f);
                            if (live.empty()) continue;
                            // The 10th distance: points at exactly r are out.
                            const T r = live[std::min<std::size_t>(9, live.size() - 1)].first;
                            // The radius is passed as a double, as the search API takes it, and
                            // expect_knn converts it back with to_scalar.
                            expect_knn(f, qs, live, 5, double(r));
                            expect_radius(f, qs, live, r);
                        }
                    }
                }
            }, variant);
        };
        run(0.0f);
        run(0.0);
    }
}

// Random forests are the slowest core tests: one test per kind runs them in parallel.
INSTANTIATE_TEST_SUITE_P(Kinds, ForestRandom,
                         ::testing::Values(RandomCase{"l2", 1}, RandomCase{"l2", 2}, RandomCase{"l2", 3},
                                           RandomCase{"l2", 5}, RandomCase{"l1", 1}, RandomCase{"l1", 2},
                                           RandomCase{"l1", 3}, RandomCase{"l1", 5}, RandomCase{"l2_simple", 1},
                                           RandomCase{"l2_simple", 2}, RandomCase{"l2_simple", 3},
                                           RandomCase{"l2_simple", 5}),
                         [](const auto& info) {
                             // Names each instance from its metric and dimension, for example
                             // l2_simple_dim5.
                             return std::string(info.param.metric) + "_dim" + std::to_string(info.param.dim);
                         });

// Slots rebuilt over NaN and infinite coordinates keep every finite point
// findable.
TEST(Forest, NonFiniteCoordinatesLeaveFinitePointsFindable) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    auto run = [&]<class Forest>(Forest f) {
        const std::size_t dim = f.dim();
        SCOPED_TRACE("dim " + std::to_string(dim));
        std::mt19937_64 rng(dim);
        std::uniform_real_distribution<double> coord(-10, 10);
        std::vector<double> query(dim);
        for (std::size_t m : {1, 7, 300, 2, 1, 500, 1}) {
            std::vector<double> values(m * dim);
            // About one coordinate in eight is NaN or an infinity, so every slot rebuild meets
            // non-finite values.
            for (auto& x : values) x = rng() % 8 == 0 ? specials[rng() % 3] : coord(rng);
            f.append_rows(values);
            expect_invariants(f);
            for (int j = 0; j < 10; ++j) {
                for (auto& x : query) x = coord(rng);
                const std::span<const double> qs(query);
                const auto live = brute(f, qs);
                expect_knn(f, qs, live, 4, std::nullopt);
                // A radius of 40 exceeds the distance between any two finite points in [-10,
                // 10]^dim under these metrics, so every live point at a finite distance must be
                // found.
                expect_radius(f, qs, live, 40.0);
            }
        }
    };
    // Three forest kinds are run: fixed-dimension 2 and 3, and the general L2 in dim 5.
    run(make_forest<Forest2>(2, 3));
    run(make_forest<q::DynamicKdTree<double, q::L2Fixed<3>>>(3, 1));
    run(make_forest<q::DynamicKdTree<double, q::L2>>(5, 3));
}

// ---- allocation failures -------------------------------------------------------------------

// Runs `op` with the 1st, 2nd, ... allocation failing until it succeeds: every
// failed run must leave `f` as it was, the successful one as `expected`.
template <class Forest, class Op>
void expect_strong_guarantee(Forest& f, const Forest& expected, Op&& op) {
    const auto before = snapshot(f);
    // Run n arms AllocationFailure with n and runs op. The loop ends at the first run that
    // completes, so it stops once op needs no more allocations than it is allowed.
    for (long n = 0;; ++n) {
        bool done = false;
        try {
            // The failure object is scoped to the try block, so the snapshot comparisons below run
            // after it is gone.
            q::test::AllocationFailure failure(n);
            op(f);
            done = true;
        } catch (const std::bad_alloc&) {
        }
        if (done) {
            ASSERT_EQ(snapshot(f), snapshot(expected)) << "after " << n << " allocations";
            return;
        }
        // Each run that throws must leave every field equal to the state before op, and the next
        // run starts from that same state.
        ASSERT_EQ(snapshot(f), before) << "allocation " << n << " failed";
    }
}

template <class Forest>
void strong_guarantee_case(std::size_t dim, std::optional<std::uint64_t> capacity, const char* metric = "l2") {
    using T = typename Forest::scalar_type;
    SCOPED_TRACE("dim " + std::to_string(dim) + (capacity ? " with capacity" : ""));
    // A leaf size of 2 gives multi-level trees, so rebuilds have several allocation points to fail
    // at.
    auto f = make_forest<Forest>(dim, 2, capacity, metric);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(-1, 1);
    auto rows_of = [&](std::size_t m) {
        std::vector<T> v(m * dim);
        for (auto& x : v) x = T(coord(rng));
        return v;
    };
    // 37 points (100101b) fill slots 0, 2 and 5. The removals spread tombstones across the slots
    // that will be merged next.
    f.append_rows(rows_of(37));
    for (std::uint64_t i : {0, 5, 6, 36}) f.remove_point(i);
    for (std::size_t m : {1, 2, 29, 1, 64}) {
        const auto values = rows_of(m);
        // The reference forest is a copy that performs the same operation without any injected
        // failure.
        Forest expected = f;
        expected.append_rows(values);
        expect_strong_guarantee(f, expected, [&](Forest& g) { g.append_rows(values); });
        expect_invariants(f);
    }
    Forest expected = f;
    expected.remove_point(7);
    // Removal must also keep the forest unchanged whenever an allocation fails.
    expect_strong_guarantee(f, expected, [](Forest& g) { g.remove_point(7); });
    // Reviving tombstones rebuilds slot 0 from its contents.
    expected.add_points(5, 7);
    expect_strong_guarantee(f, expected, [](Forest& g) { g.add_points(5, 7); });
    expect_invariants(f);
}

TEST(Forest, FailedAllocationsLeaveTheForestAsItWas) {
    strong_guarantee_case<Forest2>(2, std::nullopt);
    strong_guarantee_case<Forest2>(2, 200);
    strong_guarantee_case<q::DynamicKdTree<float, q::L2>>(5, std::nullopt);
    // Dimension 70 with the l1 metric covers the general kinds in float with a capacity.
    strong_guarantee_case<q::DynamicKdTree<float, q::L1>>(70, 200, "l1");
}

TEST(Forest, RowsWithinTheCapacityNeverMove) {
    // Capacity 100 in dim 4 reserves 400 floats.
    auto f = make_forest<q::DynamicKdTree<float, q::L2>>(4, 3, 100);
    const float* data = f.rows.values.data();
    // Ten batches of 40 floats add 10 rows each, exactly filling the capacity. Since the storage
    // pointer stays the same, no batch reallocated the rows.
    for (int i = 0; i < 10; ++i) f.append_rows(std::vector<float>(40, float(i)));
    EXPECT_EQ(f.n_total(), 100u);
    EXPECT_EQ(f.rows.values.data(), data);
}

// Searches allocate nothing per slot: the fixed-dimension kinds and up to
// detail::INLINE_DISTS dimensions nothing at all, wider ones one buffer a row.
TEST(Forest, SearchesAllocateNothingPerSlot) {
    auto check = [&]<class Forest>(Forest f, std::size_t heap_per_row) {
        using T = typename Forest::scalar_type;
        const std::size_t dim = f.dim();
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> coord(-1, 1);
        // 1023 points (2^10 - 1) fill slots 0 to 9, so each search visits ten slots.
        std::vector<T> values(1023 * dim);
        for (auto& x : values) x = T(coord(rng));
        f.append_rows(values);  // ten full slots
        std::vector<q::PointIndex> idx(5);
        std::vector<T> dist(5);
        std::vector<q::Hit<T>> hits;
        // Reserving all 1023 hits means that appending to hits never allocates during the measured
        // searches.
        hits.reserve(1023);
        const std::optional<double> none;
        const float eps = 0;
        const std::vector<T> query(dim, T(0.1));
        const std::size_t start = q::test::allocation_count();
        q::forest_knn_row(q::KnnRowParams<Forest>{none, f, eps}, query, idx, dist);
        q::RadiusSet<T> set{hits, T(0.5 * double(dim))};
        q::forest_radius_row(f, set, query, 0.0f, false);
        // A knn search and an unsorted radius search are measured, so the expected count is twice
        // the per-row allowance.
        EXPECT_EQ(q::test::allocation_count() - start, 2 * heap_per_row) << "dim " << dim;
        // The hit count must exceed INSERTION_SORT_MAX_HITS, so the sorted runs below take the
        // path that uses the per-thread scratch.
        EXPECT_GT(hits.size(), q::detail::INSERTION_SORT_MAX_HITS) << "dim " << dim;
        // The sort's per-thread scratch grows once, then sorted rows allocate
        // no more than unsorted ones.
        hits.clear();
        // This first sorted run may grow the scratch and is not counted.
        q::forest_radius_row(f, set, query, 0.0f, true);
        hits.clear();
        const std::size_t sorted_start = q::test::allocation_count();
        q::forest_radius_row(f, set, query, 0.0f, true);
        EXPECT_EQ(q::test::allocation_count() - sorted_start, heap_per_row) << "dim " << dim;
    };
    check(make_forest<Forest2>(2, 3), 0);
    check(make_forest<q::DynamicKdTree<float, q::L2Fixed<3>>>(3, 3), 0);
    check(make_forest<q::DynamicKdTree<double, q::L2>>(5, 3), 0);
    // Dimension 70 is the case that needs one heap buffer per row; the other three kinds need
    // none.
    check(make_forest<q::DynamicKdTree<double, q::L2Simple>>(70, 3, std::nullopt, "l2_simple"), 1);
}

}  // namespace
