// The statements of a Python module's top level, read for what each binds,
// in the order of the text and in the blocks a reader takes to run
// (python_syntax.hpp's Blocks). What the two sides make of them is their
// own rule (standins/offered_names.hpp says where each reads).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "standins/python_syntax.hpp"

namespace standins {

namespace py = pybind11;

// One way a top-level statement binds (or unbinds) a name.
struct Binding {
    enum class Kind {
        Defined,       // def, class, an assignment
        FromImported,  // from m import name
        Imported,      // import m (binds m), import m as name
        // A package's own submodule, which an import of it in any spelling
        // binds in the package (from .core import x binds core).
        Submodule,
        // from m import *: `name` is the module named (None for "from .
        // import *"), `level` its dots.
        StarImport,
        Deleted,  // del name
    };
    Kind kind;
    py::object name;
    int level = 0;
    // An import that may fail where the module runs, its failure caught:
    // in the body of a try that has handlers, of anything but the
    // package's own modules found where an import looks for them.
    bool may_fail = false;
};

// A value given to __all__ at the top level: what it lists (nothing where
// its text does not show it), whether it adds to what __all__ held, whether
// by a call of its methods (__all__.append(...)), the text such a call
// takes out (__all__.remove(...)), and whether it can only add, whatever
// it lists (+=, append, extend, insert, sort).
struct AllWrite {
    std::optional<py::list> names;
    bool adds;
    bool by_call = false;
    std::optional<py::str> removed = std::nullopt;
    bool only_adds = false;
};

// Whether a package holds its own module `parts` names (["core"] for
// ".core"), as a side asks before it takes an import of it to bind
// anything; none: every such import binds.
using OwnModuleShipped = std::function<bool(const py::list &parts)>;

// The modules a package's face (its __init__.py) takes for its package's
// own: what its relative imports name, and what absolute imports name that
// start with any full dotted name of its package, as the module path
// spells it (an absolute import starts at the path's root: in pkg/json/,
// "from json import dumps" is the standard library's); where no name is
// told, no absolute import is taken for its own. A plain module takes
// none.
class OwnModules {
public:
    // The module's file.
    explicit OwnModules(py::handle path);

    bool face() const { return face_; }
    // The parts below the package of the module `dotted` (with `level`
    // dots) names when it is the package's own (an empty list for the
    // package itself), or None; `named_by`, where given, is set to which
    // of the package's names an absolute import starts with (-1 for a
    // relative one).
    py::object parts(py::handle dotted, int level, int *named_by = nullptr) const;
    // How many full names the package has.
    std::size_t names() const { return packages_.size(); }
    // Whether the import statement `node` imports the package's own
    // module, or takes names from the package itself.
    bool imported_by(const Syntax &syntax, py::handle node) const;

private:
    bool face_;
    // The package's full dotted names (_list_imports.package_names), each
    // split into its parts.
    std::vector<py::list> packages_;
};

class TopLevel {
public:
    // `module` parsed from the file `path` (a package's __init__.py binds
    // its submodules by importing them, those `shipped` says are there).
    TopLevel(const Syntax &syntax, py::handle module, py::handle path, Blocks blocks,
             OwnModuleShipped shipped = nullptr);

    // Every binding, private names too, in the order of the text.
    const std::vector<Binding> &bindings() const { return bindings_; }
    const std::vector<AllWrite> &all_writes() const { return all_writes_; }
    // Whether the file is a package's __init__.py, the package's face.
    bool package_face() const { return own_.face(); }

    const std::vector<py::object> &getattr_functions() const { return getattr_functions_; }
    // __getattr__ bound other than by a plain def: assigned, imported.
    bool getattr_unshown() const { return getattr_unshown_; }

    // The value of the one top-level binding of `name` when it is an
    // assignment; nothing where it is bound otherwise or more than once.
    std::optional<py::object> only_value(py::handle name) const;

private:
    void collect(py::handle body);
    void statement(py::handle node);
    void blocks(py::handle node);
    void imported(py::handle node);
    void imported_from(py::handle node);
    // Whether the import of the package's own module `parts` fails here.
    bool not_shipped(py::handle parts) const;
    void bind(Binding::Kind kind, py::handle name, py::handle value = py::none(), bool may_fail = false);
    void bind_submodule(py::handle name, int named_by);
    void deleted(py::handle target);
    void assigned(py::handle target, py::handle value);

    const Syntax &syntax_;
    Blocks blocks_;
    OwnModuleShipped shipped_;
    OwnModules own_;
    // Each submodule of the package imported by an absolute name -> which
    // of the package's names those imports started with.
    std::unordered_map<std::string, std::set<int>> named_by_;
    std::vector<Binding> bindings_;
    std::vector<AllWrite> all_writes_;
    // How many bodies of a try with handlers hold the statement being
    // read.
    int guarded_ = 0;
    std::vector<py::object> getattr_functions_;
    bool getattr_unshown_ = false;
    // Every name the top level binds -> the value of each binding, None
    // for one that is no plain assignment.
    std::unordered_map<std::string, std::vector<py::object>> values_;
};

}  // namespace standins
