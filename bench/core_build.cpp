// Times build_kdtree on uniform points: `core_build [n] [reps] [dim]`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tree.hpp"

// Builds a kd-tree over n uniform random points of dim coordinates (defaults 1000000, 5
// repetitions, 3) serially and then on the global pool, and prints each mode's fastest build in
// milliseconds.
int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> values(n * dim);
    for (auto& x : values) x = u(rng);
    for (auto mode : {quarrow::BuildMode::serial(), quarrow::BuildMode::global_pool()}) {
        double best = 1e9;
        for (int r = 0; r < reps; ++r) {
            // The build takes its values by move, so each repetition gets a fresh copy, made
            // before the clock starts.
            auto copy = values;
            const auto t0 = std::chrono::steady_clock::now();
            auto tree = quarrow::build_kdtree<double>("l2", dim, std::move(copy), 10, mode);
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
        std::printf("%s: %.1f ms\n", mode.kind == quarrow::BuildMode::Kind::Serial ? "serial" : "global pool", best * 1e3);
    }
}
