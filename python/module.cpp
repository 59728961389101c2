// The module "quarrow": multi-phase initialisation on the stable ABI. The
// execution slot publishes the classes in PUBLISHED order, each name appended
// to `__all__` before the attribute is set; the first failure ends the import.
#include "binding.hpp"
#include "dynamic_tree.hpp"
#include "fan_out.hpp"
#include "static_tree.hpp"

namespace quarrow::py {

namespace {

struct PublishedClass {
    const char* name;
    PyObject* (*class_object)() noexcept;  // borrowed; made once per process
};

constexpr PublishedClass PUBLISHED[] = {
    {"KDTree", &kdtree_class_object},
    {"DynamicKDTree", &dynamic_kdtree_class_object},
};

// The module's `__all__` list, created empty when missing.
Ref all_list(PyObject* module) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = Ref(check_made(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    }
    if (!PyList_Check(all.get())) type_error(type_mismatch_text(all.get(), "list"));
    return all;
}

void add_class(PyObject* module, const PublishedClass& entry) {
    PyObject* cls = entry.class_object();
    if (cls == nullptr) throw PythonError{};
    Ref name = new_str(entry.name);
    Ref all = all_list(module);
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr_Clear();
        internal_failure(std::string("could not append \"") + entry.name + "\" to __all__");
    }
    if (PyObject_SetAttr(module, name.get(), cls) < 0) throw PythonError{};
}

int module_exec(PyObject* module) {
    return guarded<int>(-1, [&] {
        if (!PyModule_Check(module)) type_error("'module' object expected");
        for (const PublishedClass& entry : PUBLISHED) add_class(module, entry);
        install_fork_handler();
        return 0;
    });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "quarrow",
    "",
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quarrow::py

PyMODINIT_FUNC PyInit_quarrow(void) { return PyModuleDef_Init(&quarrow::py::MODULE); }
