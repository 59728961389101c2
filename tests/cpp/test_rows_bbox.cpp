// Row storage, boxes and the midpoint split.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"

#include "support.hpp"

namespace q = quarrow;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

using quarrow::test::failure_of;

}  // namespace

// The dimension check runs first: with dim 0 and empty data, the length test would otherwise
// divide by zero. Empty data with a nonzero dim is a valid store of zero points.
TEST(OwnedRows, ConstructionTestsDimensionBeforeLength) {
    EXPECT_EQ(failure_of([] { q::OwnedRows<double>({}, 0); }), "OwnedRows dimension must be > 0");
    EXPECT_EQ(failure_of([] { q::OwnedRows<double>(std::vector<double>(7), 2); }),
              "OwnedRows data length 7 is not a multiple of dim 2");
    q::OwnedRows<float> empty({}, 3);
    EXPECT_EQ(empty.point_count(), 0u);
}

// Rows {1,2,3,4} at dim 2 hold points (1,2) and (3,4), so at(1,1) is 4 and point 2 is past the
// end.
TEST(OwnedRows, ElementAccessAndPushRows) {
    q::OwnedRows<double> rows({1, 2, 3, 4}, 2);
    EXPECT_EQ(rows.at(1, 1), 4.0);
    EXPECT_NE(failure_of([&] { rows.at(2, 0); }).find("index out of bounds"), std::string::npos);

    const std::vector<double> five(5, 9.0);
    EXPECT_EQ(failure_of([&] { rows.push_rows(five); }),
              "OwnedRows::push_rows length 5 is not a multiple of dim 2");
    // A rejected push_rows leaves the stored values unchanged.
    EXPECT_EQ(rows.values.size(), 4u);
    rows.push_rows(std::vector<double>{});
    EXPECT_EQ(rows.point_count(), 2u);
    // Six values at dim 2 add three points, 2 + 3 = 5; the first new point becomes row 2, so
    // at(2,0) is 5 and at(4,1) is 10.
    rows.push_rows(std::vector<double>{5, 6, 7, 8, 9, 10});
    EXPECT_EQ(rows.point_count(), 5u);
    EXPECT_EQ(rows.at(2, 0), 5.0);
    EXPECT_EQ(rows.at(4, 1), 10.0);

    // empty() reserves capacity but holds no points.
    auto grown = q::OwnedRows<float>::empty(3, 30);
    EXPECT_EQ(grown.point_count(), 0u);
    EXPECT_GE(grown.values.capacity(), 30u);
}

TEST(BBox, RowsAndIndicesGiveExactBoxes) {
    // Points (3,-1), (0,5), (-2,2), (7,0): x spans -2..7 and y spans -1..5, and the call returns
    // the point count 4.
    q::OwnedRows<double> rows({3, -1, 0, 5, -2, 2, 7, 0}, 2);
    std::vector<q::Bounds<double>> box(2);
    EXPECT_EQ(q::bbox_of_rows<double>(rows, 2, box), 4u);
    EXPECT_EQ(box[0], (q::Bounds<double>{-2, 7}));
    EXPECT_EQ(box[1], (q::Bounds<double>{-1, 5}));

    const std::vector<q::PointIndex> idx{3, 1};
    // Only points 3 (7,0) and 1 (0,5) count, giving [0,7] by [0,5].
    q::bbox_of_indices<double>(rows, 2, idx, box);
    EXPECT_EQ(box[0], (q::Bounds<double>{0, 7}));
    EXPECT_EQ(box[1], (q::Bounds<double>{0, 5}));

    // dim 0 reads nothing, even with no indices.
    std::vector<q::Bounds<double>> untouched{{1, 2}};
    q::bbox_of_indices<double>(rows, 0, {}, untouched);
    EXPECT_EQ(untouched[0], (q::Bounds<double>{1, 2}));
    // An empty index list fails at a nonzero dim, as does a store with no points.
    EXPECT_NE(failure_of([&] { q::bbox_of_indices<double>(rows, 2, {}, box); }), "<no failure>");
    q::OwnedRows<double> none({}, 2);
    EXPECT_NE(failure_of([&] { q::bbox_of_rows<double>(none, 2, box); }), "<no failure>");
}

TEST(BBox, NaNNeverSetsABoundAndSignedZeroKeepsFirst) {
    // A NaN in the first row must not poison the box (it would hide finite
    // points from every later search).
    q::OwnedRows<double> rows({NaN, 1, 4, NaN, -3, 2, -0.0, 0}, 2);
    std::vector<q::Bounds<double>> box(2);
    // Column 0 is NaN, 4, -3, -0.0, giving [-3,4]; column 1 is 1, NaN, 2, 0, giving [0,2].
    q::bbox_of_rows<double>(rows, 2, box);
    EXPECT_EQ(box[0], (q::Bounds<double>{-3, 4}));
    EXPECT_EQ(box[1], (q::Bounds<double>{0, 2}));

    // 0.0 compares equal to -0.0, so it replaces neither bound and both keep the sign of the first
    // value.
    q::OwnedRows<double> zeros({-0.0, 0.0}, 1);
    q::bbox_of_rows<double>(zeros, 1, box);
    EXPECT_TRUE(std::signbit(box[0].low));
    EXPECT_TRUE(std::signbit(box[0].high));

    // With no number to take, the box keeps its empty start, low +inf above high -inf.
    q::OwnedRows<double> all_nan({NaN, NaN}, 1);
    q::bbox_of_rows<double>(all_nan, 1, box);
    EXPECT_EQ(box[0].low, INF);
    EXPECT_EQ(box[0].high, -INF);
}

namespace {

// One single-dimension split case: the cell side passed in as the box, and the expected split
// value and split index.
struct SplitCase {
    const char* name;
    std::vector<double> coords;  // one dimension
    q::Bounds<double> side;
    double split_value;
    std::size_t split_index;
};

}  // namespace

class MidpointSplitOneDim : public ::testing::TestWithParam<SplitCase> {};

// vind starts as the identity and is reordered by midpoint_split. Every non-NaN point before
// split_index must lie at or below split_value, and every one after it at or above.
TEST_P(MidpointSplitOneDim, SplitsAsTheRuleSays) {
    const SplitCase& c = GetParam();
    q::OwnedRows<double> rows(std::vector<double>(c.coords), 1);
    std::vector<q::PointIndex> vind(c.coords.size());
    std::iota(vind.begin(), vind.end(), 0u);
    const std::vector<q::Bounds<double>> box{c.side};
    const auto s = q::midpoint_split<double>(rows, 1, vind, box);
    EXPECT_EQ(s.split_dim, 0u);
    EXPECT_EQ(s.split_value, c.split_value);
    EXPECT_EQ(s.split_index, c.split_index);
    for (std::size_t i = 0; i < vind.size(); ++i) {
        const double x = c.coords[vind[i]];
        if (std::isnan(x)) continue;
        if (i < s.split_index) EXPECT_LE(x, s.split_value);
        else EXPECT_GE(x, s.split_value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidpointSplitOneDim,
    ::testing::Values(
        SplitCase{"AllEqual", {4, 4, 4, 4, 4}, {4, 4}, 4, 2},
        SplitCase{"EqualsFillLowToHalf", {5, 1, 9, 5, 5}, {1, 9}, 5, 2},
        SplitCase{"MajorityBelowGoesWhole", {1, 2, 1, 1}, {1, 2}, 1.5, 3},
        SplitCase{"CellWiderThanPoints", {9, 7, 8}, {0, 10}, 7, 1},
        SplitCase{"InfiniteCellSide", {3, 1, 2}, {-INF, INF}, 1, 1},
        SplitCase{"NaNsLeftOutOfExtent", {NaN, 2, 6, NaN}, {2, 6}, 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MidpointSplit, LowHalfOfEqualsCase) {
    // Midpoint (1 + 9) / 2 = 5. Only 1 lies strictly below it, so exactly one of the three 5s
    // joins it to make the low half of size 2.
    q::OwnedRows<double> rows({1, 5, 5, 5, 9}, 1);
    std::vector<q::PointIndex> vind{0, 1, 2, 3, 4};
    const std::vector<q::Bounds<double>> box{{1, 9}};
    const auto s = q::midpoint_split<double>(rows, 1, vind, box);
    ASSERT_EQ(s.split_index, 2u);
    std::vector<double> low{rows.at(vind[0], 0), rows.at(vind[1], 0)};
    std::sort(low.begin(), low.end());
    EXPECT_EQ(low, (std::vector<double>{1, 5}));
}

TEST(MidpointSplit, CandidatesAndTies) {
    // Spans 10 and 9.99995 are both candidates; the larger actual spread wins.
    q::OwnedRows<double> rows({0, 0, 1, 9.99995, 2, 0}, 2);
    std::vector<q::PointIndex> vind{0, 1, 2};
    std::vector<q::Bounds<double>> box{{0, 10}, {0, 9.99995}};
    EXPECT_EQ(q::midpoint_split<double>(rows, 2, vind, box).split_dim, 1u);
    // A side of span 9.9998 under a widest side of 10 is no candidate.
    q::OwnedRows<double> rows2({0, 0, 1, 9.9998, 2, 0}, 2);
    vind = {0, 1, 2};
    box = {{0, 10}, {0, 9.9998}};
    // The spread of dimension 1 (9.9998) far exceeds that of dimension 0 (2), yet dimension 0 is
    // still chosen.
    EXPECT_EQ(q::midpoint_split<double>(rows2, 2, vind, box).split_dim, 0u);
    // Equal spreads keep the lower dimension.
    q::OwnedRows<double> rows3({0, 0, 4, 4}, 2);
    vind = {0, 1};
    box = {{0, 4}, {0, 4}};
    EXPECT_EQ(q::midpoint_split<double>(rows3, 2, vind, box).split_dim, 0u);
}

TEST(MidpointSplit, NonFiniteSlicesStillGiveTwoNonEmptyHalves) {
    const std::vector<std::vector<double>> slices{
        {NaN, NaN, NaN, NaN},      // nothing but NaN
        {INF, INF, INF},           // one infinity: its spread inf - inf counts as 0
        {-INF, INF, -INF, INF},    // both infinities: the cell's midpoint is NaN
        {NaN, INF, NaN, 1, -INF},  // a mix
    };
    for (const auto& coords : slices) {
        q::OwnedRows<double> rows(std::vector<double>(coords), 1);
        std::vector<q::PointIndex> vind(coords.size());
        std::iota(vind.begin(), vind.end(), 0u);
        std::vector<q::Bounds<double>> box(1);
        // The box comes from the data itself, so the all-NaN slice gives the empty box +inf..-inf.
        q::bbox_of_rows<double>(rows, 1, box);
        const auto s = q::midpoint_split<double>(rows, 1, vind, box);
        // Each half holds at least one point and the split value is never NaN, whatever the slice.
        EXPECT_GE(s.split_index, 1u);
        EXPECT_LE(s.split_index, coords.size() - 1);
        EXPECT_FALSE(std::isnan(s.split_value));
    }
}
