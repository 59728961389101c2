/*
 * Loads NumPy's C API table from the running NumPy's array-API capsule, then uses it to copy input
 * arrays into owned row-major Rows and to make result arrays. Every entry point that touches the C
 * API calls load_api first, so the table is filled on the first array operation, and a failed load
 * leaves it null so the next operation retries. read_rows checks the dtype exactly and hands the
 * copy to copy_rows, which makes one bulk copy of contiguous data and walks strides otherwise.
 * Results come from new_filled_later, whose buffer NumPy allocates, or from owned_array, which
 * moves a vector into a capsule that becomes the array's base.
 */
#include "numpy_api.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

// Built against NumPy 2 headers, runs on NumPy 1.25 and later: only the API
// of 1.25 is used, and the API table comes from the running NumPy's capsule.
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#endif
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

namespace quarrow::py {

namespace {

// ---- the C API table ------------------------------------------------------

constexpr unsigned MAX_ABI_VERSION = 0x2000000;
// load_api refuses a running NumPy whose ABI version is above MAX_ABI_VERSION or whose feature
// version is below MIN_FEATURE_VERSION.
constexpr unsigned MIN_FEATURE_VERSION = 12;

// Takes the current Python error and returns its text.
std::string take_error_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // PyErr_Fetch hands over the three references and clears the error indicator; text stays
    // "unknown error" when there is no value or it cannot be turned into UTF-8.
    PyErr_Fetch(&type, &value, &traceback);
    std::string text = "unknown error";
    if (value != nullptr) {
        PyObject* str = PyObject_Str(value);
        if (str != nullptr) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(str, &size);
            if (data != nullptr) text.assign(data, static_cast<std::size_t>(size));
            Py_DECREF(str);
        }
    }
    // PyObject_Str or PyUnicode_AsUTF8AndSize may have set a fresh error, which must not outlive
    // this function.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

[[noreturn]] void api_failure(const std::string& why) {
    internal_failure("Failed to access NumPy array API capsule: " + why);
}

Ref api_attr(PyObject* obj, const char* name) {
    Ref attr(PyObject_GetAttrString(obj, name));
    // A missing attribute is reported as an internal failure carrying the Python error's text, not
    // as the AttributeError itself.
    if (!attr) api_failure(take_error_text());
    return attr;
}

// Fills PyArray_API once per process (under the interpreter lock). A failed
// attempt leaves it empty, so the next array operation tries again.
void load_api() {
    // The table is only ever left non-null after every check below has passed.
    if (PyArray_API != nullptr) return;
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) api_failure(take_error_text());
    Ref version = api_attr(numpy.get(), "__version__");
    Ref lib = api_attr(numpy.get(), "lib");
    // numpy.lib.NumpyVersion parses the version string; for "2.0.1", major is 2 and the multiarray
    // module is looked up under numpy._core.
    Ref numpy_version(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
    if (!numpy_version) api_failure(take_error_text());
    Ref major = api_attr(numpy_version.get(), "major");
    const long major_value = PyLong_AsLong(major.get());
    // PyLong_AsLong signals failure as -1 with an error set, so -1 alone is not taken as an error.
    if (major_value == -1 && PyErr_Occurred()) api_failure(take_error_text());

    const char* module_name = major_value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    Ref multiarray(PyImport_ImportModule(module_name));
    if (!multiarray) api_failure(take_error_text());
    Ref capsule = api_attr(multiarray.get(), "_ARRAY_API");
    if (!PyCapsule_CheckExact(capsule.get())) api_failure("_ARRAY_API is not a capsule");
    // With a null name, PyCapsule_GetPointer succeeds only for an unnamed capsule; otherwise it
    // sets the error that api_failure reports.
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) api_failure(take_error_text());

    // Assigned before the checks because the three version getters are themselves entries of this
    // table.
    PyArray_API = static_cast<void**>(table);
    const unsigned abi = PyArray_GetNDArrayCVersion();
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    const int endianness = PyArray_GetEndianness();
    if (abi > MAX_ABI_VERSION || feature < MIN_FEATURE_VERSION || endianness != NPY_CPU_LITTLE) {
        // Reset so that no later call uses a rejected table and the next array operation tries the
        // load again.
        PyArray_API = nullptr;
        api_failure("unsupported NumPy (ABI version " + std::to_string(abi) +
                    ", feature version " + std::to_string(feature) +
                    (endianness == NPY_CPU_LITTLE ? "" : ", not little-endian") + ")");
    }
    // The capsule's table lives as long as its module: keep the module.
    (void)multiarray.release();
}

template <class E>
constexpr int type_number() {
    if constexpr (std::is_same_v<E, float>) {
        return NPY_FLOAT;
    } else if constexpr (std::is_same_v<E, double>) {
        return NPY_DOUBLE;
    } else {
        // NumPy's type numbers name C types: ask for the 4-byte unsigned one
        // (NPY_ULONG is 8 bytes on Linux).
        static_assert(std::is_same_v<E, std::uint32_t>);
        return NPY_UINT32;
    }
}

template <Scalar T>
constexpr const char* dtype_label() {
    // Used only in the dtype mismatch message.
    return std::is_same_v<T, float> ? "f32" : "f64";
}

template <class T>
T load(const char* at) noexcept {
    // Read through memcpy because a strided element may sit at an address not aligned for T.
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

constexpr const char* BUFFER_CAPSULE_NAME = "quarrow.buffer";

template <class E>
void free_buffer(PyObject* capsule) noexcept {
    // The destructor owned_array installs on its capsule: deleting the vector frees the buffer the
    // array was viewing.
    delete static_cast<std::vector<E>*>(PyCapsule_GetPointer(capsule, BUFFER_CAPSULE_NAME));
}

// Fills rows.values with the array's elements in logical row-major order;
// `rows` already holds the row and column counts (a product of at least 1).
template <Scalar T>
Rows<T> copy_rows(PyArrayObject* array, Rows<T> rows) {
    const int nd = PyArray_NDIM(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    // A 1-D array is a single row: its row stride never matters and its columns step by
    // strides[0]; for 3 float64 values with stride 8, m is 1 and d is 3, so the copy is
    // contiguous.
    const npy_intp row_stride = nd == 2 ? strides[0] : 0;
    const npy_intp col_stride = nd == 2 ? strides[1] : strides[0];
    const std::size_t m = rows.row_count;
    const std::size_t d = rows.col_count;
    const std::size_t count = m * d;

    const char* base = static_cast<const char*>(PyArray_DATA(array));
    constexpr auto item = static_cast<npy_intp>(sizeof(T));
    // One column makes the column stride irrelevant and one row the row stride; a (5,4) float32
    // array sliced as [:, 0:1] has row stride 16 and d = 1, so it is rows-contiguous but not
    // contiguous and takes the loop, copying 4 bytes per row.
    const bool rows_contiguous = col_stride == item || d == 1;
    const bool contiguous =
        rows_contiguous && (row_stride == static_cast<npy_intp>(d) * item || m == 1);
    if (contiguous) {
        // assign reads through a T pointer, which needs alignment; NumPy data may be unaligned,
        // and then the bytes are copied as they are.
        if (reinterpret_cast<std::uintptr_t>(base) % alignof(T) == 0) {
            const T* first = reinterpret_cast<const T*>(base);
            rows.values.assign(first, first + count);  // one pass, no zero fill
        } else {
            rows.values.resize(count);
            std::memcpy(rows.values.data(), base, count * sizeof(T));
        }
        return rows;
    }
    rows.values.resize(count);
    T* out = rows.values.data();
    for (std::size_t i = 0; i < m; ++i) {
        const char* row = base + static_cast<npy_intp>(i) * row_stride;
        // A unit column stride lets a whole row be copied at once; any other stride, including
        // negative ones, goes element by element.
        if (col_stride == item) {
            std::memcpy(out, row, d * sizeof(T));
            out += d;
            continue;
        }
        for (std::size_t j = 0; j < d; ++j) {
            *out++ = load<T>(row + static_cast<npy_intp>(j) * col_stride);
        }
    }
    return rows;
}

}  // namespace

// ---- intake ---------------------------------------------------------------

Ref as_ndarray(PyObject* obj) {
    // Held for the life of the process once imported.
    static PyObject* numpy = nullptr;
    // The import can run Python code and let other threads run, so `numpy` is checked again once
    // it returns.
    if (numpy == nullptr) {
        Ref name(check_made(PyUnicode_FromString("numpy")));
        PyObject* imported = PyImport_Import(name.get());
        if (imported == nullptr) throw PythonError{};
        if (numpy == nullptr) {
            numpy = imported;
        } else {
            Py_DECREF(imported);  // another thread got there first during the import
        }
    }
    // This path uses numpy.asarray through Python and so does not need the C API table.
    Ref asarray(PyObject_GetAttrString(numpy, "asarray"));
    if (!asarray) throw PythonError{};
    Ref array(PyObject_CallFunctionObjArgs(asarray.get(), obj, nullptr));
    if (!array) throw PythonError{};
    return array;
}

std::int64_t ndarray_check(PyObject* obj) {
    load_api();
    // PyArray_Check also accepts instances of ndarray subclasses.
    if (!PyArray_Check(obj)) value_error("expected a numpy array");
    return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj));
}

template <Scalar T>
Rows<T> read_rows(PyObject* obj) {
    load_api();
    if (!PyArray_Check(obj)) value_error("expected a numpy array");
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    const int nd = PyArray_NDIM(array);
    if (nd != 1 && nd != 2) {
        value_error("expected a 1-D or 2-D array, got " + std::to_string(nd) + "-D");
    }
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number<T>());
    if (wanted == nullptr) throw PythonError{};
    PyArray_Descr* actual = PyArray_DESCR(array);
    // Accepts a descriptor that NumPy judges equivalent, not only the identical object.
    const bool same = actual == wanted || PyArray_EquivTypes(actual, wanted);
    // The descriptor from PyArray_DescrFromType is released before the type error can be thrown.
    Py_DECREF(wanted);
    if (!same) {
        type_error(std::string("array dtype does not match the tree's dtype (") + dtype_label<T>() +
                   ")");
    }

    const npy_intp* dims = PyArray_DIMS(array);
    Rows<T> rows;
    // A 1-D array of length d becomes 1 row of d columns; a (0, 3) array becomes 0 rows of 3
    // columns with empty values.
    rows.row_count = nd == 2 ? static_cast<std::size_t>(dims[0]) : 1;
    rows.col_count = static_cast<std::size_t>(nd == 2 ? dims[1] : dims[0]);
    const std::size_t m = rows.row_count;
    const std::size_t d = rows.col_count;
    const std::size_t count = m * d;  // fits: the array exists in memory
    if (count == 0) return rows;
    return naming_allocations(
        [&] { return "a copy of a " + std::to_string(m) + " x " + std::to_string(d) + " array"; },
        [&] { return copy_rows(array, std::move(rows)); });
}

// The template is defined only in this file, so every type that other files use is instantiated
// here.
template Rows<float> read_rows<float>(PyObject*);
template Rows<double> read_rows<double>(PyObject*);

// ---- results --------------------------------------------------------------

template <class E>
Ref new_filled_later(std::span<const std::int64_t> shape, E*& data) {
    load_api();
    // The shape must have at most NPY_MAXDIMS entries.
    npy_intp dims[NPY_MAXDIMS];
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = static_cast<npy_intp>(shape[i]);
    PyArray_Descr* descr = PyArray_DescrFromType(type_number<E>());
    if (descr == nullptr) throw PythonError{};
    // Null strides ask for a C-ordered array and null data lets NumPy allocate the buffer;
    // PyArray_NewFromDescr takes over the descriptor reference, even when it fails.
    PyObject* made = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()),
                                          dims, nullptr, nullptr, 0, nullptr);
    // NumPy refuses a shape whose byte size it cannot represent with its own
    // ValueError, which reaches the caller as it stands.
    if (made == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonError{};
    Ref array(check_made(made));
    data = static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return array;
}

template Ref new_filled_later<std::uint32_t>(std::span<const std::int64_t>, std::uint32_t*&);
template Ref new_filled_later<float>(std::span<const std::int64_t>, float*&);
template Ref new_filled_later<double>(std::span<const std::int64_t>, double*&);

template <class E>
Ref owned_array(std::vector<E>&& values, std::span<const std::int64_t> shape, bool writeable) {
    load_api();
    npy_intp dims[NPY_MAXDIMS];
    std::size_t expected = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        dims[i] = static_cast<npy_intp>(shape[i]);
        expected *= static_cast<std::size_t>(shape[i]);
    }
    // For shape (2, 3) the buffer must hold exactly 6 values.
    if (expected != values.size()) internal_failure("result shape does not match its buffer");
    const int nd = static_cast<int>(shape.size());

    if (values.empty()) {
        // NumPy makes an empty array cheaper than a buffer of our own.
        E* unused = nullptr;
        Ref array = new_filled_later<E>(shape, unused);
        if (!writeable) {
            // Cleared after creation because new_filled_later always makes a writeable array.
            PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array.get()), NPY_ARRAY_WRITEABLE);
        }
        return array;
    }

    // Moved to the heap so the buffer outlives this call; the vector's data is contiguous and
    // aligned for E, which the flags below state.
    auto* owned = new std::vector<E>(std::move(values));
    PyObject* capsule = PyCapsule_New(owned, BUFFER_CAPSULE_NAME, &free_buffer<E>);
    if (capsule == nullptr) {
        // No capsule exists to own the vector yet, so it is freed here.
        delete owned;
        check_made(nullptr);
    }
    Ref base(capsule);
    PyArray_Descr* descr = PyArray_DescrFromType(type_number<E>());
    if (descr == nullptr) throw PythonError{};
    const int flags =
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | (writeable ? NPY_ARRAY_WRITEABLE : 0);
    // Until PyArray_SetBaseObject takes the capsule, `base` owns it; if this call fails, dropping
    // `base` runs the capsule's destructor, which frees the buffer.
    Ref array(check_made(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr,
                                              owned->data(), flags, nullptr)));
    // The array keeps the capsule, and so the buffer, alive.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.release()) < 0) {
        // PyArray_SetBaseObject takes over the capsule reference even when it fails, which is why
        // `base` gives it up before the call.
        throw PythonError{};
    }
    return array;
}

// Instantiated here for the three element types whose dtypes type_number supports.
template Ref owned_array<std::uint32_t>(std::vector<std::uint32_t>&&, std::span<const std::int64_t>, bool);
template Ref owned_array<float>(std::vector<float>&&, std::span<const std::int64_t>, bool);
template Ref owned_array<double>(std::vector<double>&&, std::span<const std::int64_t>, bool);

}  // namespace quarrow::py
