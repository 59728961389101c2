#include "tree.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

namespace quarrow {

std::uint32_t dedicated_pool_threads(std::uint64_t requested) noexcept {
    const std::uint64_t available =
        static_cast<std::uint64_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
    return static_cast<std::uint32_t>(
        std::min({requested, std::uint64_t{MAX_POOL_THREADS}, available}));
}

void run_in_dedicated_pool(std::uint32_t threads, void (*body)(void*), void* context) {
    oneapi::tbb::task_arena arena(static_cast<int>(std::max<std::uint32_t>(threads, 1)));
    try {
        arena.initialize();
    } catch (const std::exception& e) {
        internal_failure(std::string("failed to build the thread pool: ") + e.what());
    }
    // The arena's workers return to the process when it goes out of scope;
    // nothing waits for their threads to end.
    arena.execute([&] { body(context); });
}

}  // namespace quarrow
