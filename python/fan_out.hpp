// The row fan-out of every query method's `workers` argument, on oneTBB:
//   1      rows 0, 1, ..., m-1 in order on the calling thread;
//   -1     a parallel loop on the current arena, from Python the process-wide
//          one (fewer than two rows run on the calling thread);
//   >= 2   a parallel loop inside an arena of min(workers, concurrency)
//          threads made for this one call and released afterwards.
// Rows are independent, so the results never depend on `workers`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "failure.hpp"
#include "tree.hpp"

namespace quarrow::py {

// ValueError "workers must be -1 or >= 1 (got {})" for 0 and values below -1.
void check_workers(std::int64_t workers);

// Threads of an arena made for one call: min(workers, the concurrency oneTBB
// reports for this process), at least 1. Asking oneTBB for more only makes it
// warn on standard error.
int call_arena_threads(std::int64_t workers) noexcept;

// Makes fork() safe after the pool has been used. Before a fork the
// scheduler is finalized, so that the child starts a fresh one on first use.
// Where that cannot be done (a thread is inside the scheduler, or about to
// enter it), the child never uses the scheduler it inherited: its parallel
// work runs on the calling thread. Installed once per process; later calls do
// nothing.
void install_fork_handler() noexcept;

// One entry of a calling thread into the oneTBB scheduler, held while the
// thread may be inside it. usable() is false when the scheduler must not be
// touched: in a child forked while the parent's scheduler was live, and in
// the parent while a fork is being prepared. The caller then runs its work on
// the calling thread, which gives the same results.
class PoolEntry {
public:
    // `wanted` false: no entry is made and usable() is false.
    explicit PoolEntry(bool wanted = true) noexcept;
    PoolEntry(const PoolEntry&) = delete;
    PoolEntry& operator=(const PoolEntry&) = delete;
    ~PoolEntry();

    bool usable() const noexcept { return entered_; }

private:
    bool entered_ = false;
};

// Returns build(mode) for a tree build in `mode`, run inside a PoolEntry; the
// serial mode stands in for a pool mode where the scheduler may not be used
// (the builders give the same tree whatever the mode). Called with the
// interpreter lock released.
template <class BuildFn>
decltype(auto) build_in_pool(BuildMode mode, BuildFn&& build) {
    const PoolEntry pool(mode.kind != BuildMode::Kind::Serial);
    return build(pool.usable() ? mode : BuildMode::serial());
}

// Runs rows(begin, end) over consecutive chunks of [0, m) that together cover
// every row once, under the policy above, and returns when all are done: one
// chunk [0, m) on the calling thread for workers = 1 or where the scheduler
// may not be used (PoolEntry), chunks picked by the parallel loop otherwise.
// Called with the interpreter lock released: `rows` must not touch any Python
// object. A failure of a chunk stops the loop and is
// rethrown here once the running chunks have stopped; an arena made for the
// call is released before the failure leaves this function.
template <class RangeFn>
void for_each_range(std::int64_t workers, std::size_t m, const RangeFn& rows) {
    const PoolEntry pool(workers != 1 && !(workers == -1 && m < 2));
    if (!pool.usable()) {
        if (m != 0) rows(std::size_t{0}, m);
        return;
    }
    auto loop = [&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, m, 1),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                      rows(range.begin(), range.end());
                                  });
    };
    if (workers == -1) {
        loop();
        return;
    }
    oneapi::tbb::task_arena arena(call_arena_threads(workers));
    try {
        arena.initialize();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        internal_failure(std::string("thread pool build: ") + e.what());
    }
    arena.execute(loop);
}

// The row at `position` of a batch's search order: order[position], or the
// position itself for an empty `order` (input order).
inline std::size_t row_at(std::span<const std::uint32_t> order, std::size_t position) noexcept {
    return order.empty() ? position : order[position];
}

// Runs row(i) for every i in [0, m) under the same policy, taking the rows in
// `order` (empty, or a permutation of [0, m)); the chunks are ranges of that
// order. With workers = 1 the rows run in that order on the calling thread.
template <class RowFn>
void for_each_row(std::int64_t workers, std::size_t m, std::span<const std::uint32_t> order,
                  const RowFn& row) {
    for_each_range(workers, m, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p != end; ++p) row(row_at(order, p));
    });
}

}  // namespace quarrow::py
