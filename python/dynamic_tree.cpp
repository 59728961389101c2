/*
 * Implements the Python class DynamicKDTree over a growable forest whose scalar type and metric
 * are fixed at construction and held in a variant. The constructor binds and converts every
 * argument, validates them, builds the forest and hands the owned state to a fresh instance, which
 * dealloc_entry later deletes. Getters read the state under the instance's shared borrow, while
 * add_points and remove_point take the exclusive borrow before touching the forest. Each entry
 * point goes through the binding layer's trampolines, so errors thrown here reach Python as
 * exceptions. The class object is built from its type spec on first request.
 */
#include "dynamic_tree.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dynamic.hpp"
#include "numpy_api.hpp"
#include "queries.hpp"
#include "static_tree.hpp"

namespace quarrow::py {

namespace {

// Names the class in argument-binding errors and in the error for an instance whose state was
// never filled.
constexpr const char* CLASS_NAME = "DynamicKDTree";

// The state of one DynamicKDTree. Only the forest changes after construction,
// and only under the exclusive borrow (add_points, remove_point).
struct DynamicKDTreeState {
    // When absent, add_points has no upper bound. The bound is compared with n_total, which counts
    // removed rows, so removing points never frees room under it.
    std::optional<std::uint64_t> capacity;  // at least 1 when present
    // Each use picks the alternative through std::visit, which fixes T and Metric for the code it
    // runs.
    ForestVariant forest;                   // owns every row ever added
    std::string metric;                     // canonical: "l2", "l1" or "l2_simple"
    // Points at one of parse_dtype's string literals, which have static storage, so the pointer
    // never dangles.
    const char* dtype;                      // "float32" or "float64"
    std::uint64_t dim;
    std::uint64_t leaf_size;
};

// ---- construction -------------------------------------------------------

const char* parse_dtype(const std::string& text) {
    // Returns the literal itself rather than text.c_str(), so the result outlives `text` and can
    // be kept in the state.
    for (const char* name : {"float32", "float64"}) {
        if (text == name) return name;
    }
    // value_error never returns, so the function needs no return after the loop.
    value_error("dtype must be \"float32\" or \"float64\" (got " + quoted_literal(text) + ")");
}

// Wraps build_forest so that an allocation failure names its target. For capacity 1000 and dim 3
// the message reads "cannot allocate room for capacity 1000 point(s) of dim 3". The describe
// lambda runs only on failure.
template <Scalar T>
ForestVariant new_forest(const char* metric, std::uint64_t dim, std::uint64_t leaf_size,
                         std::optional<std::uint64_t> capacity) {
    return naming_allocations(
        [&] {
            return capacity ? "room for capacity " + std::to_string(*capacity) +
                                  " point(s) of dim " + std::to_string(dim)
                            : "an empty forest of dim " + std::to_string(dim);
        },
        [&] { return build_forest<T>(metric, dim, leaf_size, capacity); });
}

PyObject* dynamic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Only dim is required; the other four may be omitted.
    static constexpr const char* PARAMS[] = {"dim", "dtype", "leaf_size", "metric", "capacity"};
    static constexpr ArgSpec SPEC{CLASS_NAME, "__new__", PARAMS, 1};
    const auto a = bind<5>(SPEC, args, kwargs);

    // Every conversion comes before any check of a value.
    const std::uint64_t dim = to_u64(a[0], "dim");
    // An omitted dtype, leaf_size or metric takes its default, but an explicit None is still
    // passed to the converter and is not defaulted.
    const std::string dtype_text = a[1] ? to_text(a[1], "dtype") : std::string("float32");
    const std::uint64_t leaf_size = a[2] ? to_u64(a[2], "leaf_size") : 10;
    const std::string metric_text = a[3] ? to_text(a[3], "metric") : std::string("l2");
    std::optional<std::uint64_t> capacity;
    // given() treats None like an omitted argument, so capacity=None means unbounded.
    if (a.given(4)) capacity = to_u64(a[4], "capacity");

    // The checks run in this order, so dim=0 together with leaf_size=0 reports only the dim error.
    if (dim == 0) value_error("dim must be >= 1");
    if (leaf_size == 0) value_error("leaf_size must be >= 1");
    if (capacity && *capacity == 0) value_error("capacity must be >= 1");
    // The metric names this class accepts; parse_metric turns them into the canonical name.
    static constexpr const char* METRICS[] = {"l2", "l1", "l2_simple"};
    const char* metric = parse_metric(metric_text, METRICS);
    const char* dtype = parse_dtype(dtype_text);

    // Until alloc_instance succeeds, the unique_ptr owns the state, so a throw from forest
    // building or allocation deletes it.
    auto state = std::make_unique<DynamicKDTreeState>();
    state->capacity = capacity;
    // Compares by content: a dtype equal to float's name builds a float forest, and anything else
    // builds a double one.
    state->forest = std::string_view(dtype) == dtype_name<float>()
                        ? new_forest<float>(metric, dim, leaf_size, capacity)
                        : new_forest<double>(metric, dim, leaf_size, capacity);
    state->metric = metric;
    state->dtype = dtype;
    state->dim = dim;
    state->leaf_size = leaf_size;

    // alloc_instance leaves the state with the caller on failure, so if it throws, the unique_ptr
    // still frees it during unwinding.
    PyObject* self = alloc_instance(type, state.get());
    (void)state.release();
    return self;
}

// ---- getters ------------------------------------------------------------

template <class Body>
PyObject* with_state(PyObject* self, Body&& body) {
    // Holds the shared borrow for the whole of `body` and passes it the state as const.
    return with_shared_state<DynamicKDTreeState>(self, CLASS_NAME, body);
}

// Runs count(forest) under the shared borrow and returns it as an int.
template <class Count>
PyObject* forest_count(PyObject* self, Count&& count) {
    // Applies `count` to whichever forest alternative is held and returns the result as a new
    // Python int.
    return with_state(self, [&](const DynamicKDTreeState& s) {
        return new_int(std::visit(count, s.forest)).release();
    });
}

PyObject* get_dim(PyObject* self) {
    return with_state(self, [](const DynamicKDTreeState& s) { return new_int(s.dim).release(); });
}
PyObject* get_dtype(PyObject* self) {
    return with_state(self, [](const DynamicKDTreeState& s) { return new_str(s.dtype).release(); });
}
PyObject* get_leaf_size(PyObject* self) {
    return with_state(self,
                      [](const DynamicKDTreeState& s) { return new_int(s.leaf_size).release(); });
}
PyObject* get_metric(PyObject* self) {
    return with_state(self, [](const DynamicKDTreeState& s) {
        return new_str(s.metric.c_str()).release();
    });
}
PyObject* get_capacity(PyObject* self) {
    return with_state(self, [](const DynamicKDTreeState& s) {
        // An unbounded tree reports None, returned as a new reference like the ints.
        return s.capacity ? new_int(*s.capacity).release() : Py_NewRef(Py_None);
    });
}
// n_active and removed_len together describe the rows that n_total counts.
PyObject* get_n_active(PyObject* self) {
    return forest_count(self, [](const auto& forest) { return forest.n_active(); });
}
PyObject* get_n_total(PyObject* self) {
    return forest_count(self, [](const auto& forest) { return forest.n_total(); });
}
PyObject* get_removed_len(PyObject* self) {
    return forest_count(self, [](const auto& forest) { return forest.removed_len(); });
}

// ---- add_points and remove_point ----------------------------------------

template <Scalar T, class Metric>
PyObject* add_points_body(DynamicKDTreeState& state, DynamicKdTree<T, Metric>& forest,
                          PyObject* points) {
    // The width check comes before the capacity check. With a tree of dim 3, points of shape (4,
    // 2) fail with "points has dim 2, tree has dim 3".
    const Rows<T> rows = read_rows<T>(points);
    if (rows.col_count != state.dim) {
        value_error("points has dim " + std::to_string(rows.col_count) + ", tree has dim " +
                    std::to_string(state.dim));
    }
    // New rows take indices from n_total upward, and n_total counts removed rows, so an index is
    // never reused.
    const std::uint64_t n_total = forest.n_total();
    const std::uint64_t m = rows.row_count;
    // An empty batch skips this check, so it succeeds even when the tree is full. With capacity
    // 10, n_total 8 and m 3, the total 11 exceeds 10 and the call fails.
    if (m != 0 && state.capacity && n_total + m > *state.capacity) {
        value_error("add_points: adding " + std::to_string(m) + " point(s) to " +
                    std::to_string(n_total) + " would exceed capacity " +
                    std::to_string(*state.capacity));
    }
    // Made before the forest changes, so nothing can fail once the points
    // are in.
    Ref range = new_tuple2(new_int(n_total), new_int(n_total + m));
    // An empty batch returns (n_total, n_total) and leaves the forest untouched.
    if (m == 0) return range.release();
    // A failed append reaches Python as MemoryError, for example "cannot allocate room for 3 more
    // point(s) after 8".
    naming_allocations(
        [&] {
            return "room for " + std::to_string(m) + " more point(s) after " +
                   std::to_string(n_total);
        },
        [&] { forest.append_rows(rows.values); });
    return range.release();
}

// Arguments are bound first. The exclusive borrow is then held until return, on any exit, while
// the state is fetched and the points converted and appended.
PyObject* dynamic_add_points(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* PARAMS[] = {"points"};
    static constexpr ArgSpec SPEC{CLASS_NAME, "add_points", PARAMS, 1};
    const auto a = bind<1>(SPEC, args, kwargs);
    ExclusiveBorrow borrow(instance_of(self).borrow);
    DynamicKDTreeState& state = state_of<DynamicKDTreeState>(self, CLASS_NAME);
    // The Ref owns the array from as_ndarray and keeps it alive through add_points_body.
    Ref points = as_ndarray(a[0]);
    return std::visit(
        [&](auto& forest) { return add_points_body(state, forest, points.get()); },
        state.forest);
}

// The index is converted only after the exclusive borrow is taken and the state has been found
// filled.
PyObject* dynamic_remove_point(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* PARAMS[] = {"idx"};
    static constexpr ArgSpec SPEC{CLASS_NAME, "remove_point", PARAMS, 1};
    const auto a = bind<1>(SPEC, args, kwargs);
    ExclusiveBorrow borrow(instance_of(self).borrow);
    DynamicKDTreeState& state = state_of<DynamicKDTreeState>(self, CLASS_NAME);
    const std::uint64_t idx = to_u64(a[0], "idx");
    // Per its docstring, the forest returns false for an index never added or already removed;
    // that false becomes Python False, not an error.
    const bool removed =
        std::visit([idx](auto& forest) { return forest.remove_point(idx); }, state.forest);
    return Py_NewRef(removed ? Py_True : Py_False);
}

// ---- query and query_radius ---------------------------------------------

PyObject* dynamic_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Only the query points are required; the other query parameters come from QUERY_PARAMS.
    static constexpr ArgSpec SPEC{CLASS_NAME, "query", QUERY_PARAMS, 1};
    return run_query<DynamicKDTreeState>(
        SPEC, self, args, kwargs, &knn_args,
        [](const DynamicKDTreeState& state, PyObject* x, const KnnArgs& a) {
            // The templated lambda deduces T and Metric from the held alternative, so each row
            // runs the forest code matching that type.
            return std::visit(
                [&]<Scalar T, class Metric>(const DynamicKdTree<T, Metric>& forest) {
                    // Bundles a.r, the forest and a.eps once per call for reuse on every query
                    // row.
                    const KnnRowParams<DynamicKdTree<T, Metric>> params{a.r, forest, a.eps};
                    return knn_query<T>(
                        x, forest.dim(), forest.n_total(), a,
                        [&](std::span<const T> query, std::span<PointIndex> indices,
                            std::span<T> dists) {
                            forest_knn_row<T, Metric>(params, query, indices, dists);
                        });
                },
                state.forest);
        });
}

PyObject* dynamic_query_radius(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Two of the QUERY_RADIUS_PARAMS are required.
    static constexpr ArgSpec SPEC{CLASS_NAME, "query_radius", QUERY_RADIUS_PARAMS, 2};
    return run_query<DynamicKDTreeState>(
        SPEC, self, args, kwargs, &radius_args,
        [](const DynamicKDTreeState& state, PyObject* x, const RadiusArgs& a) {
            return std::visit(
                [&]<Scalar T, class Metric>(const DynamicKdTree<T, Metric>& forest) {
                    return radius_query<T>(
                        x, forest.dim(), a,
                        [&](std::span<const T> query, T radius, std::vector<Hit<T>>& hits) {
                            // Gathers this row's hits into `hits` within `radius`.
                            RadiusSet<T> set{hits, radius};
                            forest_radius_row<T, Metric>(forest, set, query, a.eps, a.sorted);
                        });
                },
                state.forest);
        });
}

// ---- class tables -------------------------------------------------------

constexpr const char* CLASS_DOC =
    "DynamicKDTree(dim, dtype=\"float32\", leaf_size=10, metric=\"l2\", capacity=None)\n--\n\n"
    "`quarrow.DynamicKDTree(dim, dtype=\"float32\", leaf_size=10, metric=\"l2\", "
    "capacity=None)`.\n\n"
    "A growable/shrinkable kd-tree: points are appended via `add_points` and\n"
    "lazily tombstoned via `remove_point`. Distances (and `query(..., r=...)`)\n"
    "are SQUARED for `l2`/`l2_simple`, same convention as the static `KDTree`.";

// CPython reads the first line, ended by "--" and a blank line, as the text signature, with $self
// marking the bound instance.
constexpr const char* ADD_POINTS_DOC =
    "add_points($self, points)\n--\n\n"
    "Appends `points` (a `(d,)` single point or `(m, d)` batch) to the\n"
    "dataset and the forest, returning the newly-added HALF-OPEN index\n"
    "range `(start, end)` (`points[i]` landed at dataset index\n"
    "`start + i`). An empty `(0, d)` batch is a no-op returning\n"
    "`(n_total, n_total)`.";

constexpr const char* REMOVE_POINT_DOC =
    "remove_point($self, idx)\n--\n\n"
    "Lazily removes the point at dataset index `idx`. Returns `False`\n"
    "(no-op) if `idx` was never added or is already removed.";

// Each entry goes through method_entry, so C++ failures become Python exceptions; the all-null row
// ends the table.
PyMethodDef METHODS[] = {
    method<dynamic_add_points>("add_points", ADD_POINTS_DOC),
    method<dynamic_remove_point>("remove_point", REMOVE_POINT_DOC),
    method<dynamic_query>("query", QUERY_DOC),
    method<dynamic_query_radius>("query_radius", QUERY_RADIUS_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so all these attributes are read-only and assigning one raises
// AttributeError.
PyGetSetDef GETTERS[] = {
    {"dim", &getter_entry<get_dim>, nullptr, nullptr, nullptr},
    {"dtype", &getter_entry<get_dtype>, nullptr, nullptr, nullptr},
    {"leaf_size", &getter_entry<get_leaf_size>, nullptr, nullptr, nullptr},
    {"metric", &getter_entry<get_metric>, nullptr, nullptr, nullptr},
    {"capacity", &getter_entry<get_capacity>, nullptr, nullptr, nullptr},
    {"n_active", &getter_entry<get_n_active>, nullptr,
     "Number of currently-live (non-removed) points.", nullptr},
    {"n_total", &getter_entry<get_n_total>, nullptr,
     "Number of dataset rows ever added (including removed/tombstoned\n"
     "ones) -- the dataset's own length.",
     nullptr},
    {"removed_len", &getter_entry<get_removed_len>, nullptr,
     "Number of currently-removed (tombstoned) points.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new runs dynamic_new through constructor_entry, and dealloc_entry deletes the
// DynamicKDTreeState owned by the instance.
PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&constructor_entry<dynamic_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<DynamicKDTreeState>)},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETTERS},
    {0, nullptr},
};

// Default flags only: not subclassable, no cyclic GC, no __dict__, no weak
// references.
PyType_Spec SPEC = {"quarrow.DynamicKDTree", static_cast<int>(sizeof(Instance)), 0,
                    Py_TPFLAGS_DEFAULT, SLOTS};

}  // namespace

// Builds the class once and caches it. If PyType_FromSpec fails, it returns null with the error
// set, and the next call tries again because cls stays null.
PyObject* dynamic_kdtree_class_object() noexcept {
    static PyObject* cls = nullptr;
    if (cls == nullptr) cls = PyType_FromSpec(&SPEC);
    return cls;
}

}  // namespace quarrow::py
