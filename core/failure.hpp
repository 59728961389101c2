// Internal failures: a broken invariant of the core library ends the current
// call with an `InternalError` carrying the message. Before the exception is
// thrown, a failure report (thread, source location, message) is written to
// standard error. The Python layer turns `InternalError` into its
// BaseException-derived internal-failure exception; nothing here ends the
// process.
#pragma once

#include <cstddef>
#include <source_location>
#include <stdexcept>
#include <string>

namespace quarrow {

class InternalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the failure report and throws InternalError(message).
[[noreturn]] void internal_failure(
    const std::string& message,
    std::source_location where = std::source_location::current());

// As above, with extra lines for the report only (the exception carries
// `message` alone).
[[noreturn]] void internal_failure(
    const std::string& message, const std::string& report_detail,
    std::source_location where = std::source_location::current());

// The failure of an index at or past a length.
[[noreturn]] void index_failure(
    std::size_t index, std::size_t len,
    std::source_location where = std::source_location::current());

// A [start, end) range that is out of order or past a length.
[[noreturn]] void range_failure(
    std::size_t start, std::size_t end, std::size_t len,
    std::source_location where = std::source_location::current());

// Bounds test of one index; the failure path is out of line.
inline void check_index(std::size_t index, std::size_t len,
                        std::source_location where = std::source_location::current()) {
    if (index >= len) [[unlikely]] index_failure(index, len, where);
}

inline void check_range(std::size_t start, std::size_t end, std::size_t len,
                        std::source_location where = std::source_location::current()) {
    if (start > end || end > len) [[unlikely]] range_failure(start, end, len, where);
}

}  // namespace quarrow
