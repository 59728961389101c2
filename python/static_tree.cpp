/*
 * Implements the Python KDTree type. The constructor converts every argument before checking any,
 * copies the points as float32 or else float64, builds a tree variant chosen by metric and
 * dimension inside run_unlocked, and hands a KDTreeState to the new instance. Getters and query
 * methods reach that state through with_state, run_query or a SharedBorrow, then visit the variant
 * to get at the typed tree. query and query_radius hand per-row work to knn_query and
 * radius_query, while query_box reads two corner arrays and returns one index array. The tables at
 * the end wire these entries into a type object that kdtree_class_object builds once.
 */
#include "static_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fan_out.hpp"
#include "numpy_api.hpp"
#include "queries.hpp"
#include "search.hpp"
#include "tree.hpp"

namespace quarrow::py {

// Lowers the text once, then compares it with each name in order and returns the pointer taken
// from `names` itself, so callers keep the canonical spelling. For example "L1" lowers to "l1" and
// returns the "l1" entry. The listed string collects every name it passes, so by the error it
// names all of them.
const char* parse_metric(const std::string& text, std::span<const char* const> names) {
    const std::string lowered = unicode_lower(text);
    std::string listed;
    for (const char* name : names) {
        if (lowered == name) return name;
        if (!listed.empty()) listed += ", ";
        listed += std::string("\"") + name + "\"";
    }
    value_error("metric must be one of " + listed + " (got " + quoted_literal(lowered) + ")");
}

namespace {

// Passed to argument binding and to state lookup so that their errors name the class.
constexpr const char* CLASS_NAME = "KDTree";

// The state of one KDTree; immutable once the constructor returns.
struct KDTreeState {
    std::string metric;        // canonical: "l2", "l1", "l2_simple" or "l2_fma"
    TreeVariant tree_variant;  // owns the copied rows, vind, nodes and root box
    const char* dtype;         // "float32" or "float64"
    // n and dim are copied from the rows at construction, so the n and dim getters need not visit
    // the variant.
    std::uint64_t n;
    std::uint64_t dim;
    // Kept as given; the constructor has already refused 0.
    std::uint64_t leaf_size;
};

// Gives the element type of one tree alternative; get_data uses it to type its copy.
template <class Tree>
using ScalarOf = typename Tree::scalar_type;

// ---- construction -------------------------------------------------------

const char* kdtree_metric(const std::string& text) {
    // The order here is the order the error message lists the choices in.
    static constexpr const char* NAMES[] = {"l2", "l1", "l2_simple", "l2_fma"};
    return parse_metric(text, NAMES);
}

// None selects the global pool, 1 selects serial, and 2 through 4294967295 select a dedicated pool
// of that size, so threads=8 gives dedicated_pool(8). Zero, negative values and larger values fall
// through to the ValueError.
BuildMode build_mode(std::optional<std::int64_t> threads) {
    // This is the largest uint32 value, so the cast below cannot truncate.
    constexpr std::int64_t MAX_THREADS = 4294967295;
    if (!threads) return BuildMode::global_pool();
    if (*threads == 1) return BuildMode::serial();
    if (*threads >= 2 && *threads <= MAX_THREADS) {
        return BuildMode::dedicated_pool(static_cast<std::uint32_t>(*threads));
    }
    value_error("threads must be None or a positive integer <= " + std::to_string(MAX_THREADS) +
                " (got " + std::to_string(*threads) + ")");
}

// Copies `points` (a 2-D array) as float32, else as float64; any other dtype
// is refused. Internal failures pass through.
std::variant<Rows<float>, Rows<double>> read_points(PyObject* points) {
    // A float32 array is read first so it is never widened. A float64 array fails this read with a
    // UserError and is then read as float64. When both refuse, one TypeError replaces both
    // messages.
    try {
        return read_rows<float>(points);
    } catch (const UserError&) {
    }
    try {
        return read_rows<double>(points);
    } catch (const UserError&) {
    }
    type_error("points dtype must be float32 or float64");
}

PyObject* kdtree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* PARAMS[] = {"points", "leaf_size", "metric", "threads"};
    static constexpr ArgSpec SPEC{CLASS_NAME, "__new__", PARAMS, 1};
    const auto a = bind<4>(SPEC, args, kwargs);

    // Every conversion comes before any check of a value.
    const std::uint64_t leaf_size = a[1] ? to_u64(a[1], "leaf_size") : 10;
    const std::string metric_text = a[2] ? to_text(a[2], "metric") : std::string("l2");
    std::optional<std::int64_t> threads;
    if (a.given(3)) threads = to_i64(a[3], "threads");

    // Values are checked in the order leaf_size, metric, threads, so an argument list with several
    // bad values always reports the same one.
    if (leaf_size == 0) value_error("leaf_size must be >= 1");
    const char* metric = kdtree_metric(metric_text);
    const BuildMode mode = build_mode(threads);

    // The points are converted only after all the scalar arguments pass.
    Ref points = as_ndarray(a[0]);
    const std::int64_t nd = ndarray_check(points.get());
    if (nd != 2) value_error("points must be 2-D (n, d), got " + std::to_string(nd) + "-D");

    // n = 0 is allowed and builds an empty tree; only dim = 0 is refused below.
    auto points_copy = read_points(points.get());
    auto state = std::visit(
        [&]<Scalar T>(Rows<T>& rows) {
            if (rows.col_count == 0) value_error("points must have dim >= 1");
            auto made = std::make_unique<KDTreeState>();
            made->dtype = dtype_name<T>();
            made->n = rows.row_count;
            made->dim = rows.col_count;
            made->leaf_size = leaf_size;
            const std::size_t n = rows.row_count;
            // A failed allocation here is reported as being for "a tree of n points".
            naming_allocations([&] { return "a tree of " + std::to_string(n) + " points"; }, [&] {
                run_unlocked([&] {
                    // rows.values is moved into the builder, so the copy from read_points is the
                    // tree's only copy of the data.
                    made->tree_variant = build_in_pool(mode, [&](BuildMode usable) {
                        return build_kdtree<T>(metric, rows.col_count, std::move(rows.values),
                                               leaf_size, usable);
                    });
                });
            });
            made->metric = metric;
            return made;
        },
        points_copy);
    // Drops the ndarray reference before the instance is allocated; the tree keeps no reference to
    // the caller's array.
    points = Ref();

    // If alloc_instance throws, the unique_ptr still owns the state and frees it. Ownership moves
    // to the instance only after it returns, and dealloc_entry<KDTreeState> later frees it.
    PyObject* self = alloc_instance(type, state.get());
    (void)state.release();
    return self;
}

// ---- getters ------------------------------------------------------------

template <class Body>
PyObject* with_state(PyObject* self, Body&& body) {
    // Every getter goes through this helper, so all of them find their state the same way.
    return with_shared_state<KDTreeState>(self, CLASS_NAME, body);
}

PyObject* get_n(PyObject* self) {
    return with_state(self, [](KDTreeState& s) { return new_int(s.n).release(); });
}
PyObject* get_dim(PyObject* self) {
    return with_state(self, [](KDTreeState& s) { return new_int(s.dim).release(); });
}
PyObject* get_leaf_size(PyObject* self) {
    return with_state(self, [](KDTreeState& s) { return new_int(s.leaf_size).release(); });
}
PyObject* get_dtype(PyObject* self) {
    return with_state(self, [](KDTreeState& s) { return new_str(s.dtype).release(); });
}
PyObject* get_metric(PyObject* self) {
    return with_state(self, [](KDTreeState& s) { return new_str(s.metric.c_str()).release(); });
}

// The tree stores its rows in leaf order, and row j of tree.rows is input point vind[j]. Each
// stored row is therefore scattered back to offset vind[j] * dim of the copy.
PyObject* get_data(PyObject* self) {
    return with_state(self, [](KDTreeState& s) {
        return std::visit(
            [&](const auto& tree) {
                using T = ScalarOf<std::decay_t<decltype(tree)>>;
                const std::size_t dim = tree.rows.dim;
                std::vector<T> copy = naming_allocations(
                    [&] {
                        return "a copy of the " + std::to_string(s.n) + " x " +
                               std::to_string(s.dim) + " points";
                    },
                    [&] { return std::vector<T>(tree.rows.values.size()); });
                // The tree keeps its rows in leaf order; the copy is in the
                // caller's order.
                const T* from = tree.rows.values.data();
                // With vind = {2, 0, 1} and dim 2, the first stored row goes to copy[4..5], the
                // second to copy[0..1] and the third to copy[2..3]. Every output row is written
                // once only because vind is a permutation of 0..n-1.
                for (const PointIndex p : tree.vind) {
                    std::copy_n(from, dim, copy.data() + std::size_t{p} * dim);
                    from += dim;
                }
                // tree.rows.dim is at least 1 (dim 0 is refused at construction), so this division
                // is well defined, and it gives n rows even when n is 0.
                const std::int64_t shape[2] = {static_cast<std::int64_t>(copy.size() / dim),
                                               static_cast<std::int64_t>(dim)};
                // The result is read-only, so the data getter exposes no writeable view of the
                // tree.
                return owned_array(std::move(copy), shape, /*writeable=*/false).release();
            },
            s.tree_variant);
    });
}

// ---- query and query_radius ---------------------------------------------

PyObject* kdtree_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr ArgSpec SPEC{CLASS_NAME, "query", QUERY_PARAMS, 1};
    return run_query<KDTreeState>(
        SPEC, self, args, kwargs, &knn_args,
        [](const KDTreeState& state, PyObject* x, const KnnArgs& a) {
            return std::visit(
                [&]<Scalar T, class Metric>(const KdTree<T, Metric>& tree) {
                    // Built once per call and shared by every query row.
                    const KnnRowParams<KdTree<T, Metric>> params{a.r, tree, a.eps};
                    // knn_query reads x and fills the output arrays, calling this lambda once per
                    // query row.
                    return knn_query<T>(x, tree.dim(), tree.point_count, a,
                                        [&](std::span<const T> query, std::span<PointIndex> indices,
                                            std::span<T> dists) {
                                            knn_row<T, Metric>(params, query, indices, dists);
                                        });
                },
                state.tree_variant);
        });
}

PyObject* kdtree_query_radius(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr ArgSpec SPEC{CLASS_NAME, "query_radius", QUERY_RADIUS_PARAMS, 2};
    return run_query<KDTreeState>(
        SPEC, self, args, kwargs, &radius_args,
        [](const KDTreeState& state, PyObject* x, const RadiusArgs& a) {
            return std::visit(
                [&]<Scalar T, class Metric>(const KdTree<T, Metric>& tree) {
                    // The lambda gets each row's radius and hit vector; a.sorted decides whether
                    // radius_row orders the hits it leaves there.
                    return radius_query<T>(
                        x, tree.dim(), a,
                        [&](std::span<const T> query, T radius, std::vector<Hit<T>>& hits) {
                            radius_row<T, Metric>(tree, query, radius, hits, a.eps, a.sorted);
                        });
                },
                state.tree_variant);
        });
}

// ---- query_box ----------------------------------------------------------

template <Scalar T, class Metric>
PyObject* query_box_body(const KdTree<T, Metric>& tree, PyObject* lo_array, PyObject* hi_array) {
    // The corners are read with the tree's own scalar type, so they are converted or refused the
    // same way as the points were.
    const Rows<T> lo = read_rows<T>(lo_array);
    const Rows<T> hi = read_rows<T>(hi_array);
    const std::size_t dim = tree.dim();
    // After check_corner, each corner is a single row whose length shows up as col_count; it must
    // equal the tree's dim.
    if (lo.col_count != dim) {
        value_error("lo has dim " + std::to_string(lo.col_count) + ", tree has dim " +
                    std::to_string(dim));
    }
    if (hi.col_count != dim) {
        value_error("hi has dim " + std::to_string(hi.col_count) + ", tree has dim " +
                    std::to_string(dim));
    }
    std::vector<Bounds<T>> bounds(dim);
    // Per dimension d, the box spans lo[d] to hi[d], both included according to QUERY_BOX_DOC.
    for (std::size_t d = 0; d < dim; ++d) bounds[d] = {lo.values[d], hi.values[d]};
    std::vector<PointIndex> found;
    // A failed allocation while collecting the hits is reported as being for the box indices.
    naming_allocations([] { return std::string("the indices of the points in the box"); }, [&] {
        run_unlocked([&] { found = find_within_box<T, Metric>(tree, bounds); });
    });
    const std::int64_t shape[1] = {static_cast<std::int64_t>(found.size())};
    // Unlike data, this result is a fresh array owned by the caller, so it is left writeable.
    return owned_array(std::move(found), shape, true).release();
}

// ValueError unless `array` is a 1-D numpy array; `name` is "lo" or "hi".
void check_corner(PyObject* array, const char* name) {
    const std::int64_t nd = ndarray_check(array);
    if (nd != 1) {
        value_error(std::string(name) + " must be 1-D (d,), got " + std::to_string(nd) + "-D");
    }
}

PyObject* kdtree_query_box(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* PARAMS[] = {"lo", "hi"};
    static constexpr ArgSpec SPEC{CLASS_NAME, "query_box", PARAMS, 2};
    const auto a = bind<2>(SPEC, args, kwargs);
    // The shared borrow is held for the rest of the call, including while the corners are
    // converted.
    SharedBorrow borrow(instance_of(self).borrow);
    const KDTreeState& state = state_of<KDTreeState>(self, CLASS_NAME);

    Ref lo = as_ndarray(a[0]);
    Ref hi = as_ndarray(a[1]);
    // Both corners are checked for 1-D before either one is read.
    check_corner(lo.get(), "lo");
    check_corner(hi.get(), "hi");
    return std::visit(
        [&](const auto& tree) { return query_box_body(tree, lo.get(), hi.get()); },
        state.tree_variant);
}

// ---- class tables -------------------------------------------------------

constexpr const char* CLASS_DOC =
    "KDTree(points, leaf_size=10, metric=\"l2\", threads=None)\n--\n\n"
    "`quarrow.KDTree(points, leaf_size=10, metric=\"l2\", threads=None)`.\n\n"
    "Distances, and the `r` radius of `query`, are SQUARED for `l2`/`l2_simple`:\n"
    "not the Euclidean distances that other k-d tree libraries report. `l1` is\n"
    "the summed absolute value (already unsquared).";

constexpr const char* QUERY_BOX_DOC =
    "query_box($self, lo, hi)\n--\n\n"
    "Inclusive box `[lo, hi]`, traversal order, `uint32` indices. Single\n"
    "box only (no batching, no params -- the core box search takes\n"
    "none).";

// The all-null entry ends the table.
PyMethodDef METHODS[] = {
    method<kdtree_query>("query", QUERY_DOC),
    method<kdtree_query_radius>("query_radius", QUERY_RADIUS_DOC),
    method<kdtree_query_box>("query_box", QUERY_BOX_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// Only data has a docstring; the all-null entry ends the table.
PyGetSetDef GETTERS[] = {
    {"n", &getter_entry<get_n>, nullptr, nullptr, nullptr},
    {"dim", &getter_entry<get_dim>, nullptr, nullptr, nullptr},
    {"dtype", &getter_entry<get_dtype>, nullptr, nullptr, nullptr},
    {"leaf_size", &getter_entry<get_leaf_size>, nullptr, nullptr, nullptr},
    {"metric", &getter_entry<get_metric>, nullptr, nullptr, nullptr},
    {"data", &getter_entry<get_data>, nullptr,
     "A read-only numpy `(n, dim)` copy of the owned dataset.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new goes through constructor_entry, and dealloc frees the KDTreeState that kdtree_new
// attached.
PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&constructor_entry<kdtree_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<KDTreeState>)},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETTERS},
    {0, nullptr},
};

// Default flags only: not subclassable, no cyclic GC, no __dict__, no weak
// references.
PyType_Spec SPEC = {"quarrow.KDTree", static_cast<int>(sizeof(Instance)), 0, Py_TPFLAGS_DEFAULT,
                    SLOTS};

}  // namespace

// The type is cached only after PyType_FromSpec succeeds. After a failure cls stays null, so the
// next call tries again.
PyObject* kdtree_class_object() noexcept {
    static PyObject* cls = nullptr;
    if (cls == nullptr) cls = PyType_FromSpec(&SPEC);
    return cls;
}

}  // namespace quarrow::py
