// The KDTree class: a static k-d tree over a copy of an (n, d) array.
#pragma once

#include "binding.hpp"

namespace quarrow::py {

// The class object of KDTree, made on first use and kept for the life of the
// process; every later call returns the same object. Borrowed reference, or
// null with the interpreter's error set.
PyObject* kdtree_class_object() noexcept;

}  // namespace quarrow::py
