// Multi-phase module initialisation shared by every extension module.
//
// pybind11's PYBIND11_MODULE uses single-phase init, which cannot refuse a
// second initialisation or hand back the module object already built in this
// process. The modules here keep class-level state (caches, shared
// dictionaries) that must exist exactly once, so each one is set up through
// QUEND_MODULE, which wires a create slot and an exec slot to a ModuleState.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace support {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_ &);

// Per-module bookkeeping: which module object was initialised, in which
// interpreter, and the body that fills the module.
class ModuleState {
public:
    ModuleState(const char *short_name, const char *dotted_name, ModuleBody body)
        : short_name_(short_name), dotted_name_(dotted_name), body_(body) {}

    PyObject *create(PyObject *spec);
    int exec(PyObject *module);

private:
    bool check_interpreter();
    void warn_on_version_mismatch() const;
    void register_in_sys_modules(PyObject *module) const;

    const char *short_name_;
    const char *dotted_name_;
    ModuleBody body_;
    PyObject *module_ = nullptr;        // the module object initialised (strong reference)
    long long interpreter_id_ = -1;
};

// The module object being or last initialised by this shared object. Used by
// C++ code that must look module globals up at call time, as a Python
// function would through its __globals__.
py::module_ current_module();

// A module global looked up at call time, so that a driver's or a test's
// replacement of the name takes effect.
py::object global(const char *name);


// `import dotted` bound in `m` as `bound` (for a dotted name the top-level
// package, as the import statement binds it).
void import_module(py::module_ &m, const char *bound, const char *dotted);

// `from module import names` into `m`; `level` 1 for a sibling of this
// package. A name the module lacks fails with ImportError
// "cannot import name NAME", as the statement does.
void import_names(py::module_ &m, const char *module, int level, std::initializer_list<const char *> names);

}  // namespace support

#define QUEND_MODULE(name, dotted)                                                              \
    static void quend_module_body_##name(pybind11::module_ &);                                  \
    static ::support::ModuleState quend_module_state_##name(#name, dotted,                      \
                                                            &quend_module_body_##name);          \
    static PyObject *quend_module_create_##name(PyObject *spec, PyModuleDef *) {                \
        return quend_module_state_##name.create(spec);                                          \
    }                                                                                           \
    static int quend_module_exec_##name(PyObject *module) {                                     \
        return quend_module_state_##name.exec(module);                                          \
    }                                                                                           \
    static PyModuleDef_Slot quend_module_slots_##name[] = {                                     \
        {Py_mod_create, reinterpret_cast<void *>(&quend_module_create_##name)},                 \
        {Py_mod_exec, reinterpret_cast<void *>(&quend_module_exec_##name)},                     \
        {0, nullptr}};                                                                          \
    static PyModuleDef quend_module_def_##name = {                                              \
        PyModuleDef_HEAD_INIT, dotted, nullptr, 0, nullptr, quend_module_slots_##name,          \
        nullptr, nullptr, nullptr};                                                             \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                      \
        return PyModuleDef_Init(&quend_module_def_##name);                                      \
    }                                                                                           \
    static void quend_module_body_##name(pybind11::module_ &m)
