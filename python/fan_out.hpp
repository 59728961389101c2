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
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "failure.hpp"

namespace quarrow::py {

// ValueError "workers must be -1 or >= 1 (got {})" for 0 and values below -1.
void check_workers(std::int64_t workers);

// Threads of an arena made for one call: min(workers, the concurrency oneTBB
// reports for this process), at least 1. Asking oneTBB for more only makes it
// warn on standard error.
int call_arena_threads(std::int64_t workers) noexcept;

// Makes fork() safe after the pool has been used: before a fork the scheduler
// is finalized, so that no worker thread exists in the parent at that moment
// and the child starts a fresh scheduler on first use. Installed once per
// process; later calls do nothing.
void install_fork_handler() noexcept;

// Runs row(i) for every i in [0, m) under the policy above and returns when
// all rows are done. Called with the interpreter lock released: `row` must not
// touch any Python object. A failure of a row stops the loop and is rethrown
// here once the running rows have stopped; an arena made for the call is
// released before the failure leaves this function.
template <class RowFn>
void for_each_row(std::int64_t workers, std::size_t m, const RowFn& row) {
    if (workers == 1 || (workers == -1 && m < 2)) {
        for (std::size_t i = 0; i < m; ++i) row(i);
        return;
    }
    auto loop = [&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, m, 1),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                          row(i);
                                      }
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

}  // namespace quarrow::py
