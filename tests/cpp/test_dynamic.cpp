// The dynamic forest: slot layouts, refusals, removal, and searches against
// brute force over the live points.
#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "dynamic.hpp"

#include "support.hpp"

namespace q = quarrow;

namespace {

using quarrow::test::failure_of;

TEST(Forest, ConstructionPicksTheKindAndSlotCount) {
    auto f = q::build_forest<double>("l2", 3, 10, std::nullopt);
    EXPECT_EQ(f.index(), 3u);
    const auto& forest = std::get<3>(f);
    EXPECT_EQ(forest.subtrees.size(), 30u);
    EXPECT_EQ(forest.point_count, 0u);
    EXPECT_EQ(forest.n_total(), 0u);
}

}  // namespace

namespace {
TEST(Forest, EmptyForestsOfEveryKindFindNothing) {
    for (const char* metric : {"l2", "l1", "l2_simple"}) {
        for (std::size_t dim : {1, 2, 3, 5}) {
            auto run = [&]<class T>(T) {
                auto variant = q::build_forest<T>(metric, dim, 2, std::nullopt);
                std::visit([&](auto& forest) {
                    using F = std::decay_t<decltype(forest)>;
                    if constexpr (std::is_same_v<typename F::scalar_type, T>) {
                        EXPECT_FALSE(forest.remove_point(0));
                        std::vector<q::PointIndex> idx(2, 7);
                        std::vector<T> dist(2, T(1));
                        const std::optional<double> r;
                        const float eps = 0;
                        q::forest_knn_row(q::KnnRowParams<F>{r, forest, eps}, std::span<const T>(), idx, dist);
                        EXPECT_EQ(idx, (std::vector<q::PointIndex>{7, 7}));
                        std::vector<q::Hit<T>> hits;
                        q::RadiusSet<T> set{hits, T(1)};
                        q::forest_radius_row(forest, set, std::span<const T>(), 0.0f, true);
                        EXPECT_TRUE(hits.empty());
                    }
                }, variant);
            };
            run(0.0f);
            run(0.0);
        }
    }
}
}  // namespace
