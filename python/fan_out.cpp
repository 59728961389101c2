#include "fan_out.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "binding.hpp"

namespace quarrow::py {

void check_workers(std::int64_t workers) {
    if (workers == -1 || workers >= 1) return;
    value_error("workers must be -1 or >= 1 (got " + std::to_string(workers) + ")");
}

int call_arena_threads(std::int64_t workers) noexcept {
    const int available = std::max(1, oneapi::tbb::info::default_concurrency());
    return static_cast<int>(std::min<std::int64_t>(workers, available));
}

namespace {

// oneTBB is not fork-safe: worker threads do not survive a fork, yet the
// child's scheduler would still count on them. Finalizing waits until the
// workers have left; it declines (returns false) while another thread is
// inside the scheduler, and the fork then goes ahead as it would without
// this handler. The next parallel loop, in parent or child, starts the
// scheduler again.
void finalize_scheduler_before_fork() noexcept {
    oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
    (void)oneapi::tbb::finalize(handle, std::nothrow);
}

}  // namespace

void install_fork_handler() noexcept {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    if (pthread_atfork(&finalize_scheduler_before_fork, nullptr, nullptr) != 0) {
        installed.store(false);
    }
}

}  // namespace quarrow::py
