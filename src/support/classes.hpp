// Building real Python classes from C++.
//
// Collectors, comparers and repair classes derive from Python base classes
// whose metaclass, instance __dict__ and class attributes the driver relies
// on. pybind11's class_ would give a different metaclass and no __dict__
// semantics, so classes are made the way a class statement makes them:
// types.new_class resolves the metaclass from the bases, the namespace comes
// from its __prepare__ and is filled in class-body order, and C++ functions
// are wrapped so that they bind like Python functions.
#pragma once

#include <pybind11/options.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

namespace py = pybind11;

// The class a builder makes, known to its own methods once built: what the
// __class__ cell gives a Python method, so super() works from C++.
class ClassRef {
public:
    ClassRef() : cell_(std::make_shared<py::object>()) {}
    py::object get() const { return *cell_; }
    void set(py::object cls) const { *cell_ = std::move(cls); }

private:
    std::shared_ptr<py::object> cell_;
};

// super(cls, obj): the next class in obj's method resolution order.
py::object super(const ClassRef &cls, py::handle obj);

class ClassBuilder {
public:
    // `bases`: a tuple of base classes, or an empty tuple for `object`.
    ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(), const char *doc = nullptr);

    // A class attribute, stored as given.
    ClassBuilder &attr(const char *name, py::object value);

    // An instance method: `f` takes the instance first (as py::object).
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        return add(name, py::reinterpret_steal<py::object>(PyInstanceMethod_New(function(name, std::forward<F>(f), extra...).ptr())));
    }

    // A class method: `f` takes the class first.
    template <typename F, typename... Extra>
    ClassBuilder &classmethod(const char *name, F &&f, const Extra &...extra) {
        return add(name, py::reinterpret_steal<py::object>(PyClassMethod_New(function(name, std::forward<F>(f), extra...).ptr())));
    }

    template <typename F, typename... Extra>
    ClassBuilder &staticmethod(const char *name, F &&f, const Extra &...extra) {
        return add(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(function(name, std::forward<F>(f), extra...).ptr())));
    }

    // __init__(self, *args, **kwargs): the base's constructor with every
    // argument, then `then(self)` for what the class sets up itself.
    ClassBuilder &init_after_base(std::function<void(py::object)> then = nullptr);

    // The class being built, for methods that call super().
    const ClassRef &self_class() const { return self_class_; }

    // Creates the class through its metaclass and binds it in the module.
    py::object build();

private:
    template <typename F, typename... Extra>
    py::cpp_function function(const char *name, F &&f, const Extra &...extra) {
        // Documentation texts are given exactly, without generated signatures.
        py::options options;
        options.disable_function_signatures();
        return py::cpp_function(std::forward<F>(f), py::name(function_name(name)), py::scope(module_), extra...);
    }
    static const char *function_name(const char *name);
    ClassBuilder &add(const char *name, py::object value);

    py::object module_;
    std::string name_;
    py::tuple bases_;
    const char *doc_;
    std::vector<std::pair<std::string, py::object>> namespace_;
    ClassRef self_class_;
};

// A collector class: derived from `base`, its body opened with the class
// attributes every collector has, in the order the driver reads them.
ClassBuilder collector_class(py::handle module, const char *class_name, py::handle base, const char *name,
                             const char *description, py::object table, const char *doc = nullptr);

}  // namespace support
