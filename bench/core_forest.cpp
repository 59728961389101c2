// Times the dynamic forest on uniform 3-D float64 points:
// `core_forest [n] [queries]`. Appends n points one at a time and in batches
// of 1000, then times k = 1 and k = 10 searches over the forest against a
// static tree over the same points, and the share of each slot in the forest's
// search time (cumulative: slots 0..s searched, less slots 0..s-1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "dynamic.hpp"
#include "search.hpp"
#include "tree.hpp"

namespace {

using Forest = quarrow::DynamicKdTree<double, quarrow::L2Fixed<3>>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

Forest append(const std::vector<double>& values, std::size_t batch) {
    auto forest = std::get<Forest>(quarrow::build_forest<double>("l2", 3, 10, std::nullopt));
    const std::size_t n = values.size() / 3;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; i += batch) {
        const std::size_t m = std::min(batch, n - i);
        forest.append_rows(std::span<const double>(values.data() + 3 * i, 3 * m));
    }
    std::printf("append %zu points in batches of %zu: %.1f ms\n", n, batch, seconds_since(t0) * 1e3);
    return forest;
}

// Seconds for every query row with `row(query, idx, dist)`; the checksum keeps
// the work from being optimised away.
template <class Row>
double time_queries(const std::vector<double>& queries, std::size_t k, Row&& row) {
    const std::size_t m = queries.size() / 3;
    std::vector<quarrow::PointIndex> idx(k);
    std::vector<double> dist(k);
    unsigned checksum = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < m; ++i) {
        row(std::span<const double>(queries.data() + 3 * i, 3), std::span<quarrow::PointIndex>(idx),
            std::span<double>(dist));
        checksum += idx[0];
    }
    const double s = seconds_since(t0);
    if (checksum == 1) std::printf(" ");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> values(n * 3), queries(m * 3);
    for (auto& x : values) x = u(rng);
    for (auto& x : queries) x = u(rng);

    append(values, 1);
    const Forest forest = append(values, 1000);
    auto variant = quarrow::build_kdtree<double>("l2", 3, std::vector<double>(values), 10,
                                                 quarrow::BuildMode::serial());
    const auto& tree = std::get<3>(variant);

    const std::optional<double> r;
    const float eps = 0;
    const quarrow::KnnRowParams<std::decay_t<decltype(tree)>> tree_params{r, tree, eps};
    for (std::size_t k : {1, 10}) {
        const double forest_s = time_queries(queries, k, [&](auto q, auto idx, auto dist) {
            quarrow::forest_knn_row(quarrow::KnnRowParams<Forest>{r, forest, eps}, q, idx, dist);
        });
        const double tree_s = time_queries(queries, k, [&](auto q, auto idx, auto dist) {
            quarrow::knn_row(tree_params, q, idx, dist);
        });
        std::printf("k=%zu, %zu queries: forest %.1f ms, static tree %.1f ms (forest / tree %.2f)\n", k, m,
                    forest_s * 1e3, tree_s * 1e3, forest_s / tree_s);

        // Cumulative search time over slots 0..s.
        Forest upto = forest;
        for (auto& slot : upto.subtrees) slot.nodes.clear();
        double previous = 0;
        for (std::size_t s = 0; s < forest.subtrees.size(); ++s) {
            if (forest.subtrees[s].nodes.empty()) continue;
            upto.subtrees[s].nodes = forest.subtrees[s].nodes;
            const double t = time_queries(queries, k, [&](auto q, auto idx, auto dist) {
                quarrow::forest_knn_row(quarrow::KnnRowParams<Forest>{r, upto, eps}, q, idx, dist);
            });
            std::printf("  slot %2zu (%7zu points): +%.1f ms\n", s, forest.subtrees[s].vind.size(),
                        (t - previous) * 1e3);
            previous = t;
        }
    }
}
