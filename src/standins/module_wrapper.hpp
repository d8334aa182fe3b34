// A class of the release whose objects a helper puts in a module's place in
// sys.modules (a deprecation helper's shape), read for whether they still
// offer the module's own names. An importer then gets the object, and a
// name is found on it where its class hands the lookup on to the module:
// its __getattr__ first does getattr(<the module its __init__ keeps>,
// name), so a name the module lacks raises there, and whatever it does with
// a value found (warns, swaps it) changes what the name holds, not whether
// it is there. Read narrowly, as any other object may answer any name:
//
// - the class is made plainly: no decorator, no metaclass, bases of
//   types.ModuleType or object only (another base may answer names of its
//   own), no __new__ (it may give another object);
// - its body binds no public name (its objects would offer it) and does
//   nothing but def, assign and annotate; __getattribute__ is left alone
//   (it would answer before __getattr__ is asked);
// - __getattr__ is a plain def of (self, name) whose first statement
//   returns getattr(self.<kept>, name) or binds it to a name, <kept>
//   private: every path past it is for a name the module has. One that
//   may answer without it (a test before it, a default for getattr, a try
//   around it, a generator) may answer names itself, and one that raises,
//   or calls what may raise for a name (its class's methods, its own
//   module's functions: anything but a builtin that answers for any value
//   or for the name, a method of a text written out or a function of a
//   module it imports, as warnings.warn), may refuse a name the module has;
//   so may one that sets an attribute or item (self.__class__ = ...);
// - the builtins and ModuleType it reads are those: its module binds
//   nothing else under their names;
// - __setattr__, where the class has one, is setattr(self.<kept>, name,
//   value), or returns it, and nothing else;
// - __init__ keeps one parameter under that attribute,
//   self.__dict__["<kept>"] = module, object.__setattr__(self, "<kept>",
//   module) or, where the class leaves __setattr__ alone, self.<kept> =
//   module, and besides only calls a base's __init__; it reads that
//   parameter for its __name__ and nothing else, so it writes no name of
//   the module.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "standins/python_syntax.hpp"

namespace standins {

namespace py = pybind11;

class ModuleWrapper {
public:
    // `definition`: the ClassDef; `other` and `imports`: what its module
    // binds otherwise and imports at its top level (helper_writes'
    // top_classes), which may rebind a builtin or ModuleType the class
    // reads.
    ModuleWrapper(const Syntax &syntax, py::handle definition, py::set other, py::dict imports);

    // Why its objects may answer names the module they are handed does not
    // bind, a clause that follows the class's name ("whose __getattr__ may
    // answer names itself"); nothing where they hand each lookup on.
    const std::optional<std::string> &unshown() const { return unshown_; }

    // What a call of the class hands its __init__ for the module: None
    // where the call does not show it (it hands on *args or **kwargs, or
    // leaves the parameter to its default).
    py::object module_argument(py::handle call) const;

private:
    std::optional<std::string> judged(py::handle definition);
    bool builtin(py::handle node, const char *name) const;
    bool calls_builtin(py::handle node, const char *name) const;
    bool imported(py::handle node) const;
    bool plain_base(py::handle base) const;
    bool plainly_made(py::handle definition) const;
    std::optional<std::string> kept_by_getattr(py::handle binding) const;
    bool sets_any(py::handle binding) const;
    bool calls_only_outside(py::handle binding, py::handle lookup) const;
    bool harmless_builtin(py::handle call, const std::unordered_set<std::string> &local, py::handle name) const;
    bool outside_method(py::handle function, const std::unordered_set<std::string> &local, py::handle self) const;
    bool keeps_only_the_module(py::handle binding, const std::string &kept, bool plain_set);
    py::object stored_parameter(py::handle statement, const std::string &self, const std::string &kept,
                                bool plain_set) const;
    bool sets_on(py::handle binding, const std::string &kept) const;
    bool base_init_called(py::handle statement) const;
    bool read_only_for_its_name(py::handle function, py::handle stored) const;
    std::optional<std::string> self_attribute(py::handle node, const std::string &self) const;

    const Syntax &syntax_;
    py::set other_;
    py::dict imports_;
    std::optional<std::string> unshown_;
    // The parameter of __init__ that receives the module: its name, its
    // place among the positional parameters after self (none for a
    // keyword-only one), and whether it takes no keyword.
    std::string parameter_;
    std::optional<std::size_t> position_;
    bool positional_only_ = false;
};

}  // namespace standins
