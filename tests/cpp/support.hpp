// Helpers shared by the core tests.
#pragma once

#include <string>

#include "failure.hpp"

namespace quarrow::test {

// The message of the internal failure `f` stops with, or "<no failure>".
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace quarrow::test
