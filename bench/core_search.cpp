// Times single-threaded k-nearest searches on uniform 3-D float64 points:
// `core_search [n] [queries]`. Prints ms per million queries for k = 1, 10.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "search.hpp"
#include "tree.hpp"

// Builds one kd-tree over n uniform 3-D points on the global pool, then times m single-threaded
// k-nearest queries for k = 1 and k = 10, printing the total milliseconds and one result index as
// a checksum.
int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> values(n * 3), queries(m * 3);
    for (auto& x : values) x = u(rng);
    for (auto& x : queries) x = u(rng);
    auto variant = quarrow::build_kdtree<double>("l2", 3, std::move(values), 10, quarrow::BuildMode::global_pool());
    // std::get throws std::bad_variant_access if the variant returned for "l2" and dimension 3
    // holds another alternative.
    const auto& tree = std::get<3>(variant);
    const std::optional<double> r;
    const float eps = 0;
    const quarrow::KnnRowParams<std::decay_t<decltype(tree)>> params{r, tree, eps};
    for (std::size_t k : {1, 10}) {
        std::vector<quarrow::PointIndex> idx(m * k);
        std::vector<double> dist(m * k);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < m; ++i) {
            // Query i writes into its own k-long slot of idx and dist, so with m = 1000000 and k =
            // 10 each buffer holds 10000000 entries.
            quarrow::knn_row(params, std::span<const double>(queries.data() + 3 * i, 3),
                             std::span<quarrow::PointIndex>(idx.data() + k * i, k),
                             std::span<double>(dist.data() + k * i, k));
        }
        const auto t1 = std::chrono::steady_clock::now();
        std::printf("k=%zu: %.1f ms (checksum %u)\n", k,
                    std::chrono::duration<double>(t1 - t0).count() * 1e3, idx[m * k / 2]);
    }
}
