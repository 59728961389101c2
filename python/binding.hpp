// The module's own binding layer over CPython's stable ABI: owned references,
// errors, argument binding and conversion, the per-object borrow flag, the
// interpreter-lock release and the entry trampolines that turn every C++
// failure into a Python exception.
//
// Everything here runs with the interpreter lock held unless a comment says
// otherwise.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "failure.hpp"

namespace quarrow::py {

// True on a thread that the interpreter ends while it re-takes the lock at
// shutdown (a forced unwind out of PyEval_RestoreThread). The lock is not
// held then and never will be again, so nothing on the way out may touch a
// Python object.
extern thread_local constinit bool interpreter_lock_lost;

// ---- references ---------------------------------------------------------

// One owned reference (or none). Releasing it needs the interpreter lock, so a
// Ref is released only with the lock held; on a thread that lost the lock for
// good it is left as it is.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (which may be null).
    explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(ptr_);
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    ~Ref() {
        if (ptr_ != nullptr && !interpreter_lock_lost) Py_DECREF(ptr_);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

private:
    PyObject* ptr_ = nullptr;
};

// ---- errors -------------------------------------------------------------

// The interpreter's current exception is set and passes on unchanged.
struct PythonError {};

// An error of the module's own making, turned into a Python exception only
// when it reaches the trampoline. `kind` is a borrowed built-in class.
struct UserError {
    PyObject* kind;
    std::string message;
};

// A failed allocation together with what could not be allocated; raised as
// MemoryError with what() as its message.
class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Runs `body`; a failed allocation inside it (std::bad_alloc, or a size beyond
// what can be allocated) leaves as AllocationFailure "cannot allocate " +
// describe(). One that already says what it was passes unchanged.
template <class Describe, class Body>
decltype(auto) naming_allocations(const Describe& describe, Body&& body) {
    try {
        return body();
    } catch (const AllocationFailure&) {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    throw AllocationFailure("cannot allocate " + describe());
}

[[noreturn]] void value_error(std::string message);
[[noreturn]] void type_error(std::string message);

// Throws PythonError when `made` is null and an error is set. For objects the
// module needs to proceed (a str, an int, a tuple, a list, an array): a null
// without a reason is an internal failure.
PyObject* check_made(PyObject* made);

// Throws PythonError when the interpreter has an error set, else SystemError.
[[noreturn]] void throw_current_error();

// The internal-failure exception class (derived from BaseException), made on
// first use; borrowed.
PyObject* internal_error_class();

// Sets the internal-failure exception with `message` as its one argument.
void set_internal_error(const char* message) noexcept;

// Sets `error` as the interpreter's exception. Its message is UTF-8 in which
// lone surrogates (from a caller's text) may stand encoded as such.
void set_user_error(const UserError& error) noexcept;

// Sets MemoryError for a failed allocation: the message of an
// AllocationFailure, else a generic one.
void set_memory_error(const std::exception& failure) noexcept;

// ---- argument binding ---------------------------------------------------

// A constructor's or method's parameters: all positional-or-keyword, the
// first `required` of them required.
struct ArgSpec {
    const char* class_name;
    const char* function_name;  // "__new__" for a constructor
    std::span<const char* const> params;
    std::size_t required;
};

// Matches a positional tuple and a keyword dict (or null) against `spec`.
// `slots` (one per parameter) receives borrowed references, null where a
// parameter was not given. Raises CPython-worded TypeErrors.
void bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> slots);

template <std::size_t N>
struct Bound {
    PyObject* slots[N] = {};
    PyObject* operator[](std::size_t i) const noexcept { return slots[i]; }
    // True when the parameter was given and is not None.
    bool given(std::size_t i) const noexcept { return slots[i] != nullptr && slots[i] != Py_None; }
};

template <std::size_t N>
Bound<N> bind(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
    Bound<N> bound;
    bind_arguments(spec, args, kwargs, bound.slots);
    return bound;
}

// ---- conversions --------------------------------------------------------
//
// Each failure keeps the interpreter's exception (or raises the module's
// TypeError for text and bool), adds the note "while processing '<param>'"
// where exceptions have `add_note`, and throws PythonError.

std::uint64_t to_u64(PyObject* obj, const char* param);
std::int64_t to_i64(PyObject* obj, const char* param);
double to_f64(PyObject* obj, const char* param);
std::string to_text(PyObject* obj, const char* param);
bool to_bool(PyObject* obj, const char* param);

// The type-mismatch text: "'{}' object is not an instance of '{}'" with the
// __qualname__ of obj's type first, or "'None' is not an instance of '{}'".
std::string type_mismatch_text(PyObject* obj, const char* expected);

// ---- text -------------------------------------------------------------

// Python's str.lower of a UTF-8 text (full Unicode mapping).
std::string unicode_lower(const std::string& utf8);

// A caller's text as written inside a message: between double quotes, with
// backslash escapes for quotes, backslashes, \t \r \n \0, and \u{hex} for
// grapheme extenders and characters that are not printable.
std::string quoted_literal(const std::string& utf8);

// ---- borrow flag --------------------------------------------------------

// 0 free, n > 0 held by n shared borrowers, -1 held exclusively.
using BorrowFlag = std::atomic<std::int64_t>;

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_release); }

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { flag_.store(0, std::memory_order_release); }

private:
    BorrowFlag& flag_;
};

// ---- interpreter lock ---------------------------------------------------

// Releases the interpreter lock for its lifetime; the lock is taken back in
// the destructor. No Python object may be touched while one exists. At
// interpreter shutdown the re-take ends a daemon thread by a forced unwind,
// which leaves the destructor; a failure must therefore not unwind through
// it (use run_unlocked).
class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased() noexcept(false) {
        try {
            PyEval_RestoreThread(state_);
        } catch (const abi::__forced_unwind&) {
            interpreter_lock_lost = true;
            throw;
        }
    }

private:
    PyThreadState* state_;
};

// Runs `body` with the interpreter lock released and returns once the lock is
// held again. A failure of `body` is kept while the lock is re-taken and
// rethrown afterwards, so that the re-take never happens during an unwind.
template <class Body>
void run_unlocked(Body&& body) {
    std::exception_ptr failure;
    {
        GilReleased unlocked;
        try {
            body();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- class instances ----------------------------------------------------

// The layout of every instance of the module's classes: the object header,
// the class state (owned, behind a pointer), then the borrow flag. `state` is
// null in an instance made without the class's constructor (possible when
// Python code replaces the class's __new__); such an instance refuses every
// use.
struct Instance {
    PyObject_HEAD
    void* state;
    BorrowFlag borrow;
};

inline Instance& instance_of(PyObject* self) noexcept {
    return *reinterpret_cast<Instance*>(self);
}

[[noreturn]] void uninitialized_instance(const char* class_name);

// The state of `self`, or a TypeError when no constructor filled it.
template <class State>
State& state_of(PyObject* self, const char* class_name) {
    void* state = instance_of(self).state;
    if (state == nullptr) uninitialized_instance(class_name);
    return *static_cast<State*>(state);
}

// Returns body(state) under the object's shared borrow.
template <class State, class Body>
PyObject* with_shared_state(PyObject* self, const char* class_name, Body&& body) {
    SharedBorrow borrow(instance_of(self).borrow);
    return body(state_of<State>(self, class_name));
}

// Allocates an instance of `type` through its tp_alloc (zero-filled) and
// stores `state` in it. On failure `state` stays the caller's.
PyObject* alloc_instance(PyTypeObject* type, void* state);

// Frees an instance: drops its state with `drop_state`, gives the memory back
// through the instance's class and releases the class reference.
void free_instance(PyObject* self, void (*drop_state)(void*)) noexcept;

// ---- trampolines ----------------------------------------------------------
//
// None of these is noexcept: a daemon thread that the interpreter ends at
// shutdown leaves by a forced unwind, which must pass through to the
// interpreter's frames.

// Runs `body` and converts every failure into the interpreter's current
// exception: PythonError as it stands, UserError as its class and message,
// std::bad_alloc and size-limit errors as MemoryError, InternalError and any
// other failure as the internal-failure exception. A forced unwind passes
// unchanged.
template <class Result, class Body>
Result guarded(Result on_failure, Body&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
    } catch (const UserError& e) {
        set_user_error(e);
    } catch (const std::bad_alloc& e) {
        set_memory_error(e);
    } catch (const std::length_error& e) {
        set_memory_error(e);
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("native code failed without a message");
    }
    return on_failure;
}

template <PyObject* (*Body)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] { return Body(type, args, kwargs); });
}

template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] { return Body(self, args, kwargs); });
}

template <PyObject* (*Body)(PyObject*)>
PyObject* getter_entry(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] { return Body(self); });
}

template <class State>
void dealloc_entry(PyObject* self) noexcept {
    free_instance(self, [](void* state) { delete static_cast<State*>(state); });
}

// A method-table entry for a method taking positional and keyword arguments.
template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyMethodDef method(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Body>)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// ---- small object helpers -----------------------------------------------

Ref new_str(const char* text);
Ref new_int(std::uint64_t value);
Ref new_tuple2(Ref first, Ref second);

}  // namespace quarrow::py
