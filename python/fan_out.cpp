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

// oneTBB is not fork-safe: worker threads do not survive a fork, and locks
// that other threads hold at the fork stay locked in the child. Finalizing
// the scheduler before the fork (it waits until the workers have left) gives
// the child a clean start; it cannot be done while another thread is inside
// the scheduler.
//
// Entries and forks meet in a Dekker-style handshake (sequentially
// consistent): an entry counts itself in `threads_inside` and then checks
// `forks_pending`; a fork counts itself in `forks_pending` and then checks
// `threads_inside`. At least one of the two sees the other, so either the
// entry stays out of the scheduler or the fork knows it may be live.

// Calling threads inside the scheduler or about to enter it.
std::atomic<std::int64_t> threads_inside{0};

// Forks being prepared in this process.
std::atomic<std::int64_t> forks_pending{0};

// Set in a child forked while the parent's scheduler may have been live;
// never cleared, and inherited by the child's own children.
std::atomic<bool> inherited_live_scheduler{false};

// Whether the fork that this thread prepares may leave a live scheduler to
// the child. Read in the child by the same (and only) thread.
thread_local bool live_at_this_fork = false;

// Finalizing also detaches the forking thread from the scheduler, when it is
// live too, so the child's one thread owes it nothing (not even at exit). A
// child that inherited a live scheduler leaves it alone.
void before_fork() noexcept {
    forks_pending.fetch_add(1);
    bool live = true;
    if (!inherited_live_scheduler.load()) {
        oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
        const bool finalized = oneapi::tbb::finalize(handle, std::nothrow);
        // Read after finalizing: a thread that entered before the fork was
        // announced may start the scheduler again.
        live = !finalized || threads_inside.load() != 0;
    }
    live_at_this_fork = live;
}

void after_fork_in_parent() noexcept { forks_pending.fetch_sub(1); }

void after_fork_in_child() noexcept {
    // Only the forking thread exists in the child.
    forks_pending.store(0);
    threads_inside.store(0);
    if (live_at_this_fork) inherited_live_scheduler.store(true);
}

}  // namespace

void install_fork_handler() noexcept {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
        installed.store(false);
    }
}

PoolEntry::PoolEntry(bool wanted) noexcept {
    if (!wanted || inherited_live_scheduler.load()) return;
    threads_inside.fetch_add(1);
    if (forks_pending.load() != 0) {
        threads_inside.fetch_sub(1);
        return;
    }
    entered_ = true;
}

PoolEntry::~PoolEntry() {
    if (entered_) threads_inside.fetch_sub(1);
}

}  // namespace quarrow::py
