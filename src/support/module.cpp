/*
 * Backs the QUEND_MODULE slots. create hands back either a module object built from the import
 * spec or the one already built in this process. exec fills that module once through the module
 * body and records it as the current module, so C++ code can look globals up at call time. The
 * module is tied to the first interpreter that creates it. Import helpers bind modules and names
 * into the module being filled.
 */
#include "module.hpp"

#include <pybind11/options.h>

#include <string>

#include "errors.hpp"

namespace support {

namespace {
// Set by exec before the body runs and put back to its previous value when exec fails; no
// reference is held here.
PyObject *g_current_module = nullptr;  // borrowed; ModuleState keeps the reference

long long interpreter_id() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

// Copies what the import system found out about the module (loader, origin,
// parent, search locations) onto a module object made by hand, as the default
// creation would.
bool copy_spec_attribute(PyObject *spec, PyObject *moddict, const char *from, const char *to) {
    // A missing attribute is skipped: the AttributeError is cleared and true returned. Any other
    // failure keeps its Python error set and returns false. A None value sets nothing, so a spec
    // whose submodule_search_locations is None gives no __path__.
    PyObject *value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    int rc = value == Py_None ? 0 : PyDict_SetItemString(moddict, to, value);
    Py_DECREF(value);
    return rc == 0;
}
}  // namespace

py::module_ current_module() {
    if (!g_current_module) throw std::runtime_error("module globals requested before initialisation");
    return py::reinterpret_borrow<py::module_>(g_current_module);
}

py::object global(const char *name) { return current_module().attr(name); }

void import_module(py::module_ &m, const char *bound, const char *dotted) {
    // With no fromlist and level 0 the call returns the top-level package: for "os.path" the
    // object bound is os.
    PyObject *top = PyImport_ImportModuleLevel(dotted, nullptr, nullptr, nullptr, 0);
    if (!top) throw py::error_already_set();
    m.attr(bound) = py::reinterpret_steal<py::object>(top);
}

void import_names(py::module_ &m, const char *module, int level, std::initializer_list<const char *> names) {
    py::list fromlist;
    for (const char *name : names) fromlist.append(name);
    py::dict globals = m.attr("__dict__");
    // The module's globals let a level of 1 resolve against its package, and the non-empty
    // fromlist makes the call return the named module itself.
    PyObject *source = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!source) throw py::error_already_set();
    auto from = py::reinterpret_steal<py::object>(source);
    for (const char *name : names) {
        if (!py::hasattr(from, name)) {
            py::str missing(name);
            PyErr_Format(PyExc_ImportError, "cannot import name %S", missing.ptr());
            throw py::error_already_set();
        }
        m.attr(name) = from.attr(name);
    }
}

bool ModuleState::check_interpreter() {
    long long current = interpreter_id();
    // -1 means no interpreter has been recorded yet; the first create records the current one.
    if (interpreter_id_ == -1) {
        interpreter_id_ = current;
        return true;
    }
    if (interpreter_id_ == current) return true;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
}

PyObject *ModuleState::create(PyObject *spec) {
    if (!check_interpreter()) return nullptr;
    // A repeated import in this process gets the same module with a new reference; exec then sees
    // that object and returns 0 without running the body again.
    if (module_) {
        Py_INCREF(module_);
        return module_;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject *moddict = PyModule_GetDict(module);
    if (!copy_spec_attribute(spec, moddict, "loader", "__loader__") ||
        !copy_spec_attribute(spec, moddict, "origin", "__file__") ||
        !copy_spec_attribute(spec, moddict, "parent", "__package__") ||
        !copy_spec_attribute(spec, moddict, "submodule_search_locations", "__path__")) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

void ModuleState::warn_on_version_mismatch() const {
    // The extension is compiled against one interpreter's headers; running it
    // under another minor version is worth a warning, not a refusal.
    py::tuple info = py::module_::import("sys").attr("version_info");
    int major = info[0].cast<int>();
    int minor = info[1].cast<int>();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    std::string running = std::to_string(major) + "." + std::to_string(minor);
    std::string message = "compiletime version " + built + " of module '" +
                          std::string(dotted_name_).substr(0, 100) +
                          "' does not match runtime version " + running;
    // With no category PyErr_WarnEx issues a RuntimeWarning; if filters turn it into an error, it
    // leaves as error_already_set.
    if (PyErr_WarnEx(nullptr, message.c_str(), 1) < 0) throw py::error_already_set();
}

void ModuleState::register_in_sys_modules(PyObject *module) const {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains(dotted_name_)) modules[dotted_name_] = py::handle(module);
}

int ModuleState::exec(PyObject *module) {
    // A different module object here means a second initialisation, which is refused with
    // RuntimeError.
    if (module_) {
        if (module_ == module) return 0;
        std::string message = std::string("Module '") + short_name_ +
                              "' has already been imported. Re-initialisation is not supported.";
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        return -1;
    }
    // Both are set before the body runs, so current_module() and global() work from inside it.
    Py_INCREF(module);
    module_ = module;
    PyObject *previous = g_current_module;
    g_current_module = module;
    try {
        // Documentation texts of the classes and functions are given exactly;
        // pybind11 would otherwise prepend generated signatures.
        py::options options;
        options.disable_function_signatures();
        warn_on_version_mismatch();
        register_in_sys_modules(module);
        install_error_translator();
        auto m = py::reinterpret_borrow<py::module_>(module);
        body_(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (std::exception &e) {
        set_python_error(e);
    }
    // Keep nothing of a failed attempt: the next import starts afresh.
    g_current_module = previous;
    Py_CLEAR(module_);
    return -1;
}

}  // namespace support
