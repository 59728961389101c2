// A replaced global operator new for the core tests: counts the allocations
// made on the calling thread and can make one of them fail.
#pragma once

#include <cstddef>

namespace quarrow::test {

// Allocations made through operator new on this thread so far.
std::size_t allocation_count() noexcept;

// From now on, the allocation after `successes` more successful ones throws
// std::bad_alloc, once; a negative value disarms.
void fail_allocation_after(long successes) noexcept;

// Disarms on scope exit.
struct AllocationFailure {
    explicit AllocationFailure(long successes) noexcept { fail_allocation_after(successes); }
    ~AllocationFailure() { fail_allocation_after(-1); }
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;
};

}  // namespace quarrow::test
