/*
 * Connects the native core to the Python C API. It turns native failures into Python exceptions:
 * user errors become a chosen exception type, internal failures become a BaseException subclass,
 * and memory failures become MemoryError. It binds call arguments into per-parameter slots by a
 * spec and converts Python objects to integers, floats, text and bools, adding a note naming the
 * parameter on failure. It also renders text as an escaped quoted literal and keeps a per-instance
 * borrow counter. Errors travel as C++ throws; before a PythonError is thrown the interpreter's
 * error indicator is already set, and these helpers call the C API, so they need the interpreter
 * lock.
 */
#include "binding.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace quarrow::py {

// Per-thread flag that starts false on every thread; constinit makes it statically initialized, so
// no dynamic initializer runs when a thread starts.
thread_local constinit bool interpreter_lock_lost = false;

// ---- errors -------------------------------------------------------------

void value_error(std::string message) { throw UserError{PyExc_ValueError, std::move(message)}; }

void type_error(std::string message) { throw UserError{PyExc_TypeError, std::move(message)}; }

// Guarantees a caller catching PythonError finds an exception set: when none is pending, a
// SystemError stands in before the throw.
void throw_current_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    throw PythonError{};
}

// Returns a non-null object unchanged. For null, a pending MemoryError propagates as PythonError,
// and any other pending error is reported as unraisable, which prints and clears it. Then, or when
// nothing was pending, the failure is internal.
PyObject* check_made(PyObject* made) {
    if (made != nullptr) return made;
    if (PyErr_Occurred()) {
        // Out of memory stays MemoryError: the caller can recover from it.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
        PyErr_WriteUnraisable(nullptr);
    }
    internal_failure("PyObject pointer is null");
}

// If class creation fails, cls stays null and the next call tries again; a successful class is
// kept for the life of the process.
PyObject* internal_error_class() {
    // Made once per process, under the interpreter lock.
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        cls = PyErr_NewExceptionWithDoc(
            "quarrow.InternalError",
            "Raised when quarrow's native code fails one of its internal checks.\n\n"
            "Like SystemExit it derives from BaseException, not from Exception, so it\n"
            "normally propagates up and ends the program.",
            PyExc_BaseException, nullptr);
    }
    return cls;
}

void set_internal_error(const char* message) noexcept {
    PyObject* cls = internal_error_class();
    // Without the class there is no exception to set, so the process stops rather than return with
    // no error indicator.
    if (cls == nullptr) {
        std::fprintf(stderr, "quarrow: cannot create the internal-failure exception class\n");
        std::abort();
    }
    PyErr_SetString(cls, message);
}

void set_user_error(const UserError& error) noexcept {
    // Decoding with surrogatepass restores lone surrogates that message_text encoded, so user text
    // reaches the exception unchanged.
    PyObject* message = PyUnicode_DecodeUTF8(error.message.data(),
                                             static_cast<Py_ssize_t>(error.message.size()),
                                             "surrogatepass");
    if (message == nullptr) return;  // the decoding error stands in its place
    PyErr_SetObject(error.kind, message);
    Py_DECREF(message);
}

void set_memory_error(const std::exception& failure) noexcept {
    // Three cases, checked in order: an AllocationFailure keeps its own message, a length_error
    // gets an "out of memory: " prefix, and anything else gets only "out of memory".
    if (dynamic_cast<const AllocationFailure*>(&failure) != nullptr) {
        PyErr_SetString(PyExc_MemoryError, failure.what());
    } else if (dynamic_cast<const std::length_error*>(&failure) != nullptr) {
        PyErr_Format(PyExc_MemoryError, "out of memory: %s", failure.what());
    } else {
        PyErr_SetString(PyExc_MemoryError, "out of memory");
    }
}

// ---- argument binding ---------------------------------------------------

namespace {

std::string full_name(const ArgSpec& spec) {
    // For example, class_name "Tree" and function_name "build" give "Tree.build()".
    return std::string(spec.class_name) + "." + spec.function_name + "()";
}

// Joins quoted names in English: one name gives 'a', two give 'a' and 'b', three give 'a', 'b',
// and 'c'.
std::string quoted_names(std::span<const char* const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else if (i + 1 == names.size()) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    // Fails, with the interpreter's error set, for a string holding lone surrogates, which cannot
    // be encoded strictly.
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw PythonError{};
    return std::string(data, static_cast<std::size_t>(size));
}

// str(obj) for a message, as the interpreter's "%S" writes it: lone
// surrogates stay, encoded as such (set_user_error decodes them back).
std::string message_text(PyObject* obj) {
    Ref text(PyObject_Str(obj));
    if (!text) throw PythonError{};
    // Unlike utf8_of, surrogatepass lets a string with lone surrogates encode instead of failing,
    // so such a name can still appear in an error message.
    Ref bytes(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    if (!bytes) throw PythonError{};
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw PythonError{};
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Parameters are positional in spec order, and the first spec.required of them must be bound.
// slots needs at least spec.params.size() entries and receives borrowed references, with nullptr
// for each unbound optional parameter. A null args counts as no positional arguments.
void bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> slots) {
    const std::size_t n_params = spec.params.size();
    const Py_ssize_t n_args_signed = args != nullptr ? PyTuple_Size(args) : 0;
    if (n_args_signed < 0) throw PythonError{};
    const std::size_t n_args = static_cast<std::size_t>(n_args_signed);
    // For example, required 1, three parameters and four arguments give "takes from 1 to 3
    // positional arguments but 4 were given".
    if (n_args > n_params) {
        std::string text = full_name(spec) + " takes ";
        if (spec.required == n_params) {
            text += std::to_string(n_params);
        } else {
            text += "from " + std::to_string(spec.required) + " to " + std::to_string(n_params);
        }
        text += " positional arguments but " + std::to_string(n_args) +
                (n_args == 1 ? " was" : " were") + " given";
        type_error(std::move(text));
    }
    // Every slot is cleared first, because nullptr is what the duplicate and missing checks below
    // read as unbound.
    for (std::size_t i = 0; i < n_params; ++i) slots[i] = nullptr;
    for (std::size_t i = 0; i < n_args; ++i) {
        // PyTuple_GetItem returns a borrowed reference; no count is taken for the slot.
        slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    }

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::size_t match = n_params;
            // A key that is not a str never matches any parameter and is reported as '?'.
            if (PyUnicode_Check(key)) {
                for (std::size_t i = 0; i < n_params; ++i) {
                    if (PyUnicode_CompareWithASCIIString(key, spec.params[i]) == 0) {
                        match = i;
                        break;
                    }
                }
            }
            if (match == n_params) {
                const std::string name = PyUnicode_Check(key) ? message_text(key) : std::string("?");
                type_error(full_name(spec) + " got an unexpected keyword argument '" + name + "'");
            }
            // This catches a parameter given both positionally and by keyword, since its slot was
            // already filled by the tuple.
            if (slots[match] != nullptr) {
                type_error(full_name(spec) + " got multiple values for argument '" +
                           spec.params[match] + "'");
            }
            slots[match] = value;
        }
    }

    // At most 16 missing names are collected, so with more than 16 missing the message counts and
    // lists only the first 16.
    const char* missing[16];
    std::size_t n_missing = 0;
    // Only required parameters are checked; an optional one left unbound stays nullptr for the
    // caller.
    for (std::size_t i = 0; i < spec.required && n_missing < std::size(missing); ++i) {
        if (slots[i] == nullptr) missing[n_missing++] = spec.params[i];
    }
    if (n_missing > 0) {
        type_error(full_name(spec) + " missing " + std::to_string(n_missing) +
                   " required positional " + (n_missing == 1 ? "argument" : "arguments") + ": " +
                   quoted_names({missing, n_missing}));
    }
}

// ---- conversions --------------------------------------------------------

std::string type_mismatch_text(PyObject* obj, const char* expected) {
    // Reads the type's qualified name. Any error from fetching it is cleared, so the caller gets
    // only the text and no pending error; if the name cannot be read, a placeholder stands in.
    if (obj == Py_None) return std::string("'None' is not an instance of '") + expected + "'";
    std::string type_name = "<failed to extract type name>";
    PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
    if (qualname != nullptr) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(qualname, &size);
        if (data != nullptr) type_name.assign(data, static_cast<std::size_t>(size));
        Py_DECREF(qualname);
    }
    PyErr_Clear();
    return "'" + type_name + "' object is not an instance of '" + expected + "'";
}

namespace {

// Adds the note to the current exception (when it has add_note) and throws.
[[noreturn]] void conversion_failed(const char* param) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching and normalizing turns the pending error into an exception instance, so a note can
    // be added to it before it is restored.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        // The fetched traceback is attached to the instance as well, so the exception carries it
        // directly.
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        if (PyObject_HasAttrString(value, "add_note")) {
            const std::string note = std::string("while processing '") + param + "'";
            PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
            if (done == nullptr) {
                PyErr_Clear();  // the original error matters more than its note
            } else {
                Py_DECREF(done);
            }
        }
    }
    // Restore takes back the three fetched references, so none of them is released here.
    PyErr_Restore(type, value, traceback);
    throw PythonError{};
}

[[noreturn]] void not_an_instance(PyObject* obj, const char* expected, const char* param) {
    PyErr_SetString(PyExc_TypeError, type_mismatch_text(obj, expected).c_str());
    conversion_failed(param);
}

// True for NumPy's boolean scalar type ("bool_" or "bool" of module numpy).
bool is_numpy_bool(PyObject* obj) {
    // Both the module name (exactly "numpy") and the type name must match; any lookup failure
    // clears its error and answers false.
    PyTypeObject* type = Py_TYPE(obj);
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module || !PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        PyErr_Clear();
        return false;
    }
    Ref name(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

std::uint64_t to_u64(PyObject* obj, const char* param) {
    // PyNumber_Index accepts ints and objects with __index__ but not floats; a negative or too
    // large value then raises OverflowError, which gets the parameter note.
    Ref index(PyNumber_Index(obj));
    if (!index) conversion_failed(param);
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones result is also the valid value 2**64 - 1, so only a pending error marks
    // failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed(param);
    return value;
}

std::int64_t to_i64(PyObject* obj, const char* param) {
    Ref index(PyNumber_Index(obj));
    if (!index) conversion_failed(param);
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) conversion_failed(param);
    return value;
}

double to_f64(PyObject* obj, const char* param) {
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure; the pending-error check
    // tells them apart.
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) conversion_failed(param);
    return value;
}

std::string to_text(PyObject* obj, const char* param) {
    // PyUnicode_Check also admits str subclasses. Text with lone surrogates passes this check but
    // fails the encoding below, with the note added.
    if (!PyUnicode_Check(obj)) not_an_instance(obj, "str", param);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) conversion_failed(param);
    return std::string(data, static_cast<std::size_t>(size));
}

bool to_bool(PyObject* obj, const char* param) {
    // Only True, False and NumPy's boolean scalar are accepted; ints such as 0 or 1 are rejected
    // with a TypeError.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (!is_numpy_bool(obj)) not_an_instance(obj, "bool", param);
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) conversion_failed(param);
    return truth != 0;
}

// ---- text -------------------------------------------------------------

std::string unicode_lower(const std::string& utf8) {
    // Uses Python's str.lower, so the full Unicode case mapping applies and the result may differ
    // in byte length from the input. Invalid UTF-8 fails through the strict decode.
    Ref text(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
    if (!text) throw PythonError{};
    Ref lowered(PyObject_CallMethod(text.get(), "lower", nullptr));
    if (!lowered) throw PythonError{};
    return utf8_of(lowered.get());
}

namespace {

// Characters with Grapheme_Extend that are not of category Mn or Me
// (Other_Grapheme_Extend).
constexpr std::uint32_t OTHER_GRAPHEME_EXTEND[][2] = {
    {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57},
    {0x0BBE, 0x0BBE}, {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6},
    {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57}, {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF},
    {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F}, {0xFF9E, 0xFF9F},
    {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
    {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
    {0xE0020, 0xE007F},
};

// A code above 0x10FFFF makes the call fail, and check_made then turns that failure into an
// internal failure, not a user error.
Ref one_char(std::uint32_t code) {
    return Ref(check_made(PyUnicode_FromOrdinal(static_cast<int>(code))));
}

bool is_printable(std::uint32_t code) {
    // Printable ASCII is answered without calling into the interpreter; every other code asks
    // str.isprintable.
    if (code >= 0x20 && code < 0x7F) return true;
    Ref ch = one_char(code);
    Ref result(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
    if (!result) throw PythonError{};
    return result.get() == Py_True;
}

bool is_grapheme_extend(std::uint32_t code) {
    // No code below U+0300 is of category Mn or Me or appears in the table, so the lookup is
    // skipped for them.
    if (code < 0x300) return false;
    for (const auto& range : OTHER_GRAPHEME_EXTEND) {
        if (code >= range[0] && code <= range[1]) return true;
    }
    // Grapheme_Extend is Mn, Me and Other_Grapheme_Extend together: the table covers the third,
    // and unicodedata.category covers the other two.
    Ref unicodedata(PyImport_ImportModule("unicodedata"));
    if (!unicodedata) throw PythonError{};
    Ref ch = one_char(code);
    Ref category(PyObject_CallMethod(unicodedata.get(), "category", "O", ch.get()));
    if (!category) throw PythonError{};
    return PyUnicode_CompareWithASCIIString(category.get(), "Mn") == 0 ||
           PyUnicode_CompareWithASCIIString(category.get(), "Me") == 0;
}

// Writes one code point as 1 to 4 UTF-8 bytes; for example, U+00E9 becomes 0xC3 (0xC0 | 0xE9 >> 6)
// then 0xA9 (0x80 | 0xE9 & 0x3F).
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string quoted_literal(const std::string& utf8) {
    Ref text(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
    if (!text) throw PythonError{};
    const Py_ssize_t length = PyUnicode_GetLength(text.get());
    std::string out = "\"";
    for (Py_ssize_t i = 0; i < length; ++i) {
        const std::uint32_t code = PyUnicode_ReadChar(text.get(), i);
        switch (code) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_grapheme_extend(code) || !is_printable(code)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
            out += "\\u{";
            out += hex;
            out += "}";
        } else {
            append_utf8(out, code);
        }
    }
    out += "\"";
    return out;
}

// ---- borrow flag --------------------------------------------------------

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    // The flag counts shared borrows, with -1 meaning one exclusive borrow. On failure,
    // compare_exchange_weak reloads current, so the loop re-checks for -1 before retrying the
    // increment.
    std::int64_t current = flag_.load(std::memory_order_relaxed);
    for (;;) {
        if (current == -1) throw UserError{PyExc_RuntimeError, "Already mutably borrowed"};
        if (flag_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
            return;
        }
    }
}

// An exclusive borrow succeeds only from 0, meaning no borrow of either kind; any shared count or
// existing exclusive borrow refuses it.
ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    std::int64_t expected = 0;
    if (!flag_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        throw UserError{PyExc_RuntimeError, "Already borrowed"};
    }
}

// ---- class instances ----------------------------------------------------

void uninitialized_instance(const char* class_name) {
    type_error(std::string("this ") + class_name + " object was not initialized by " +
               class_name + ".__new__ and cannot be used");
}

// On success the new object holds state; if allocation fails, nothing here releases state. A type
// with no tp_alloc slot fails the same way as a failed allocation.
PyObject* alloc_instance(PyTypeObject* type, void* state) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc != nullptr ? alloc(type, 0) : nullptr;
    if (obj == nullptr) throw_current_error();
    // tp_alloc zero-fills: the borrow flag already reads 0.
    instance_of(obj).state = state;
    return obj;
}

// drop_state runs at most once: state is cleared after it runs, so a second pass skips it. The
// type's reference is dropped after the memory is freed, because the object held one reference to
// its heap type.
void free_instance(PyObject* self, void (*drop_state)(void*)) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    Instance& inst = instance_of(self);
    if (inst.state != nullptr) {
        drop_state(inst.state);
        inst.state = nullptr;
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// ---- small object helpers -----------------------------------------------

Ref new_str(const char* text) { return Ref(check_made(PyUnicode_FromString(text))); }

// Values above the signed 64-bit range still convert, since the unsigned conversion is used.
Ref new_int(std::uint64_t value) {
    return Ref(check_made(PyLong_FromUnsignedLongLong(value)));
}

Ref new_tuple2(Ref first, Ref second) {
    Ref tuple(check_made(PyTuple_New(2)));
    // PyTuple_SetItem steals each reference, so the items are released from their Ref holders
    // rather than copied.
    PyTuple_SetItem(tuple.get(), 0, first.release());
    PyTuple_SetItem(tuple.get(), 1, second.release());
    return tuple;
}

}  // namespace quarrow::py
