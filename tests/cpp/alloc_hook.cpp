/*
 * Replaces the global operator new and delete with malloc/free wrappers that count allocations per
 * thread and can throw bad_alloc on one chosen allocation. Every throwing and nothrow form of new
 * goes through allocate, and every delete frees with std::free to match.
 */
#include "alloc_hook.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocations = 0;
// -1 means disarmed, 0 makes the next allocation fail, and a positive value counts the successes
// left. With fail_allocation_after(2), two allocations succeed, the third throws, and the hook
// disarms itself.
thread_local long failure_countdown = -1;

void* allocate(std::size_t size) {
    if (failure_countdown == 0) {
        failure_countdown = -1;
        throw std::bad_alloc();
    }
    if (failure_countdown > 0) --failure_countdown;
    ++allocations;
    // A zero-byte request asks malloc for 1 byte. An injected failure is not counted, because the
    // counter is only incremented after the countdown check.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace quarrow::test {
std::size_t allocation_count() noexcept { return allocations; }
void fail_allocation_after(long successes) noexcept { failure_countdown = successes; }
}  // namespace quarrow::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Turns both injected and real failures into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
