// The KDTree class: a static k-d tree over a copy of an (n, d) array.
#pragma once

#include <span>
#include <string>

#include "binding.hpp"

namespace quarrow::py {

// The class object of KDTree, made on first use and kept for the life of the
// process; every later call returns the same object. Borrowed reference, or
// null with the interpreter's error set.
PyObject* kdtree_class_object() noexcept;

// The canonical name among `names` that `text` lowers to (Python's str.lower),
// else ValueError "metric must be one of "..", .. (got {})" showing the
// lowered text as a quoted literal.
const char* parse_metric(const std::string& text, std::span<const char* const> names);

}  // namespace quarrow::py
