/*
 * Builds failure messages, writes one report line to standard error and throws InternalError. The
 * index and range helpers format their messages and pass them on. All paths end in the
 * three-argument internal_failure, which prints the report and then throws.
 */
#include "failure.hpp"

#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

namespace quarrow {

void internal_failure(const std::string& message, const std::string& report_detail,
                      std::source_location where) {
    // One fprintf call, so that reports from concurrent workers do not interleave.
    std::ostringstream thread_id;
    // A thread id has no printf conversion, so it is streamed into text first.
    thread_id << std::this_thread::get_id();
    std::fprintf(stderr, "quarrow: thread %s failed at %s:%u:\n%s%s\n", thread_id.str().c_str(),
                 where.file_name(), static_cast<unsigned>(where.line()), message.c_str(),
                 report_detail.c_str());
    throw InternalError(message);
}

void internal_failure(const std::string& message, std::source_location where) {
    // An empty detail makes the report end right after the message.
    internal_failure(message, std::string(), where);
}

void index_failure(std::size_t index, std::size_t len, std::source_location where) {
    internal_failure("index out of bounds: the len is " + std::to_string(len) +
                         " but the index is " + std::to_string(index),
                     where);
}

void range_failure(std::size_t start, std::size_t end, std::size_t len,
                   std::source_location where) {
    // Order is tested first, so start 5, end 3, len 2 reports the reversed range, not the length.
    if (start > end) {
        internal_failure("slice index starts at " + std::to_string(start) + " but ends at " +
                             std::to_string(end),
                         where);
    }
    // This is reached only with start <= end, so the fault is taken to be end > len.
    internal_failure("range end index " + std::to_string(end) +
                         " out of range for slice of length " + std::to_string(len),
                     where);
}

}  // namespace quarrow
