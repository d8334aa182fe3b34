/*
 * Builds real Python classes from C++ by collecting name/value pairs in insertion order, then
 * passing them to types.new_class, whose callback fills the class namespace after __module__,
 * __qualname__ and the docstring. build() stores the new class in the builder's ClassRef cell.
 * Methods made earlier, such as the __init__ from init_after_base, share that cell, so they can
 * call super() once the class exists. The class is also bound as an attribute of the module under
 * its name.
 */
#include "classes.hpp"

#include <cstring>

namespace support {

py::object super(const ClassRef &cls, py::handle obj) {
    // super is looked up and called explicitly because there is no __class__ cell here; cls.get()
    // gives the class only after build() has set it.
    return py::module_::import("builtins").attr("super")(cls.get(), obj);
}

ClassBuilder::ClassBuilder(py::handle module, std::string name, py::tuple bases, const char *doc)
    : module_(py::reinterpret_borrow<py::object>(module)), name_(std::move(name)), bases_(std::move(bases)), doc_(doc) {}

const char *ClassBuilder::function_name(const char *name) {
    // pybind11 treats functions named __init__ or __setstate__ as constructors
    // of its own instances and would refuse plain Python objects as self.
    if (std::strcmp(name, "__init__") == 0) return "init";
    if (std::strcmp(name, "__setstate__") == 0) return "setstate";
    return name;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) { return add(name, std::move(value)); }

ClassBuilder &ClassBuilder::add(const char *name, py::object value) {
    namespace_.emplace_back(name, std::move(value));
    return *this;
}

ClassBuilder &ClassBuilder::init_after_base(std::function<void(py::object)> then) {
    // The copy shares its cell with self_class_, so the lambda sees the class that build() sets
    // later.
    ClassRef cls = self_class_;
    return method(
        "__init__",
        [cls, then](py::object self, py::args args, py::kwargs kwargs) {
            super(cls, self).attr("__init__")(*args, **kwargs);
            if (then) then(self);
        },
        py::arg("self"));
}

ClassBuilder collector_class(py::handle module, const char *class_name, py::handle base, const char *name,
                             const char *description, py::object table, const char *doc) {
    ClassBuilder cls(module, class_name, py::make_tuple(base), doc);
    cls.attr("name", py::str(name)).attr("description", py::str(description)).attr("table", std::move(table));
    return cls;
}

py::object ClassBuilder::build() {
    // A class statement puts __module__ and __qualname__ first, then the
    // docstring, then the body in order.
    auto entries = namespace_;
    auto fill = [this, entries](py::object ns) {
        ns["__module__"] = module_.attr("__name__");
        ns["__qualname__"] = py::str(name_);
        if (doc_) ns["__doc__"] = py::str(doc_);
        // add() keeps duplicate names, and each is assigned in turn, so the last value given for a
        // name is the one the class gets.
        for (const auto &entry : entries) ns[py::str(entry.first)] = entry.second;
    };
    // The empty dict is the keyword set for new_class; the bases alone decide the metaclass.
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), py::cpp_function(fill));
    self_class_.set(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace support
