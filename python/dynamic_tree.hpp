// The DynamicKDTree class: a growable forest of k-d trees with lazy removal.
#pragma once

#include "binding.hpp"

namespace quarrow::py {

// The class object of DynamicKDTree, made on first use and kept for the life
// of the process; every later call returns the same object. Borrowed
// reference, or null with the interpreter's error set.
PyObject* dynamic_kdtree_class_object() noexcept;

}  // namespace quarrow::py
