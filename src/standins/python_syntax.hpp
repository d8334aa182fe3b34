// What both Python name readers (standins/offered_names.hpp) ask of a
// syntax tree alike: the kinds of its nodes, names kept in order, the
// texts a literal spells, and which tests of an `if` are decided before
// the code runs.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>

namespace standins {

namespace py = pybind11;

// Kinds of syntax-tree nodes, asked by the names of their ast classes. A
// kind this interpreter's ast lacks is no node's kind.
class Syntax {
public:
    Syntax();

    bool is(py::handle node, std::initializer_list<const char *> kinds) const;
    // The class of a kind, or None; a whole module's walk asks many times.
    py::handle kind(const char *name) const;

    // Whether `node` is a use or binding of the variable `name`.
    bool is_name(py::handle node, py::handle name) const;
    bool is_name(py::handle node, const char *name) const { return is_name(node, py::str(name)); }
    // Whether `node` is a call of the plain name `function`.
    bool is_call_of(py::handle node, const char *function) const;

    // The text of a string constant; nothing for any other node.
    std::optional<py::str> text(py::handle node) const;

    // The key of a subscript: Python 3.8 wraps it in an Index node.
    py::object key(py::handle subscript) const;

    // The targets an Assign or AnnAssign statement gives its value; none
    // for any other statement.
    py::list targets(py::handle statement) const;

    // The name a match pattern captures into (MatchAs, MatchStar, a
    // MatchMapping's rest); None for any other node or one that captures
    // none.
    py::object captured_name(py::handle node) const;

    // Every node of a tree, breadth first (ast.walk): a node comes before
    // the nodes inside it.
    py::iterator walk(py::handle tree) const;

    // Each (field name, node) right below `node`, in the order of its
    // fields (ast.iter_child_nodes, with the field each comes from).
    template <typename Each>
    void children(py::handle node, Each each) const {
        for (py::handle field : node.attr("_fields")) {
            py::object value = py::getattr(node, field, py::none());
            if (PyList_Check(value.ptr())) {
                for (py::handle item : value)
                    if (py::isinstance(item, kind("AST"))) each(field, item);
            } else if (py::isinstance(value, kind("AST"))) {
                each(field, value);
            }
        }
    }

    bool contains(py::handle tree, std::initializer_list<const char *> kinds) const;
    bool any_contains(const py::list &statements, std::initializer_list<const char *> kinds) const;

private:
    py::module_ ast_;
    // Keyed by the text's address: a name spelt at two addresses is only
    // looked up twice.
    mutable std::unordered_map<const char *, py::object> kinds_;
};

// Names each once, in the order first added; a name removed and added
// again comes last.
class Names {
public:
    void add(py::handle name);
    void add_all(py::handle names);
    void remove(py::handle name);
    const py::list &list() const { return list_; }

private:
    py::list list_;
    // The names of list_: a module may list many thousands.
    py::set seen_;
};

bool is_public(py::handle name);

// The name an import's alias binds: "import a as b" b, "from m import a" a.
py::object bound_name(py::handle alias);
// The name an import statement's alias binds in the namespace: "import
// a.b" a, "import a.b as c" c, "from m import a" a.
py::object bound_root(py::handle alias);

// The texts a literal collection holds: a tuple, list or set of texts, the
// keys of a dictionary whose keys are all texts, and frozenset() or set()
// of such a literal; nothing for anything else.
std::optional<py::set> listed_texts(const Syntax &syntax, py::handle node);

// The names a call's keywords give (dict(a=1) a), all of them; nothing
// where it hands on a mapping (**other), whose keys are not told.
std::optional<py::set> keyword_names(py::handle call);

// Whether the call `call` only reads its positional argument `argument`:
// a builtin that reads or copies what it is handed (sorted, len, getattr,
// isinstance, ...), or only takes a name out of it (delattr). A module or
// namespace handed to one gains no name by it.
bool only_reads(const Syntax &syntax, py::handle call, py::handle argument);

// Whether the dict method `method` only reads the dict (get, keys, items,
// __contains__, ...).
bool dict_method_reads(py::handle method);

// The names a value given to __all__ lists, in order: a list or tuple of
// texts, or such lists joined with +; nothing where its text does not
// show them.
std::optional<py::list> all_listed(const Syntax &syntax, py::handle value);

// The call `node` of a method of __all__ (__all__.append(...)), and what it
// does: adds (append(a text), insert(i, a text), extend(texts written
// out)), takes out (remove(a text)), or neither (sort(), reverse()); what
// it adds is nothing where its text does not show what it does (a name
// taken out other than written out, what it adds not written out), and
// `only_adds` tells whether it can only add, whatever its arguments (a
// star import may then still stand behind what __all__ held before it).
// Nothing for a node that is no such call.
struct AllCall {
    std::optional<py::list> added;
    std::optional<py::str> removed;
    bool only_adds = false;
};
std::optional<AllCall> all_call(const Syntax &syntax, py::handle node);

// A constant, or a tuple, list or set of constants, written out; nothing
// for any other node.
std::optional<py::object> literal(const Syntax &syntax, py::handle node);

// A test of `decided` tests joined with not, and, or: decided where the
// tests it reads are (and by a false one, or by a true one).
using Leaf = std::function<std::optional<bool>(const Syntax &, py::handle)>;
std::optional<bool> holds(const Syntax &syntax, py::handle test, const Leaf &decided);

// Whether `node` reads the module's own name, however it is spelt:
// __name__, or globals()['__name__'] and globals().get('__name__') (vars()
// too). Another object's __name__ is that object's.
bool reads_own_name(const Syntax &syntax, py::handle node);

// The names the module's text gives its own name (_modname = __name__), in
// any of its scopes.
py::set own_name_holders(const Syntax &syntax, py::handle module);

// Whether `node` is the module's own name: it reads it (reads_own_name) or
// is a name of `holders`, which hold it. A name built from it (__name__ +
// ".moves"), a name given anything else (a loop's over other modules) and
// another object's __name__ name other modules.
bool names_own_module(const Syntax &syntax, py::handle node, const py::set &holders);

// What the star import "from <level dots><module> import *" of the module
// being read brings ("from ..core import *" is ("core", 2), "from . import
// *" (None, 1)): the names, or None where that side cannot tell.
using StarImport = std::function<py::object(py::handle module, int level)>;

// What a module's imports do to its names that its text does not show, as
// the side reading it can tell; either may be left out.
struct ImportsRun {
    // Whether the import statement `node` of a package's face runs one of
    // the package's own modules, which may set any name of the package
    // (import pkg; pkg.DEBUG = True) while the face runs.
    std::function<bool(py::handle node)> own_module;
    // What each star import brings.
    StarImport star_import;
};

// What the names of a module's top level hold where a test of this
// interpreter reads them: os and sys and their attributes under another
// name (import os as _os, from sys import platform), and flags given one
// constant. A test is decided by such a name only where the text shows
// that every run here gives it that one value before the test reads it:
// every binding of it that may run here gives it (a binding in a block
// this system never runs does not count), and the test comes after them.
// A name bound in a loop, a try, a block whose test is undecided, by
// anything else, deleted, declared global in a function, or bound before
// an import that may rebind it, holds nothing told: a star import (of a
// private name, only one that `imports` tells it lists or that cannot be
// told), a face's import of one of its package's own modules. So does
// every flag of a module that may write its namespace (globals(), vars(),
// exec, sys.modules, importlib.import_module(__name__)), which its text
// does not show. Under their own names os and sys are taken for those
// modules wherever a test reads them.
class ModuleContext {
public:
    ModuleContext(const Syntax &syntax, py::handle module, const ImportsRun &imports = {});

    // What `name` holds where the node `where` reads it, or nothing.
    std::optional<py::object> value(py::handle name, py::handle where) const;

private:
    struct Held {
        py::object value;
        // Where the first binding ends (line, column): a read before it
        // finds another value.
        std::pair<long, long> from;
        bool told;
        // Where a star import that may rebind it starts: a read after it
        // finds what the import brought.
        std::pair<long, long> until{LONG_MAX, LONG_MAX};
    };
    friend class ContextReader;
    std::unordered_map<std::string, Held> held_;
};

// Whether an if's test holds where the code runs, for the tests decided
// before it runs: nothing where either branch may run. Each side decides
// what its interpreter decides.
//
// Here: what no run can change (TYPE_CHECKING, false once code runs; a
// constant, `if False:`; __name__ == "__main__", false where the module is
// imported) and what this interpreter is (sys.version_info, sys.platform,
// os.name, also under the names `context` tells), compared with constants,
// tested for membership in literal collections, or read through the pure
// text methods lower, upper, casefold, startswith and endswith, and the
// flags `context` tells; and not, and, or of such tests. These decide the
// same on every run here, as type checkers decide them; a test of anything
// a run may change stays undecided.
std::optional<bool> holds_here(const Syntax &syntax, py::handle test, const ModuleContext &context);
// On any interpreter, the release's included (which the check does not
// run): TYPE_CHECKING and constants alone, and not, and, or of them.
std::optional<bool> holds_anywhere(const Syntax &syntax, py::handle test);

// Which blocks of a module a reader takes to run: an if's by `test`
// (nothing: both), and the bodies of loops and match cases where
// `loops_and_cases`.
struct Blocks {
    std::function<std::optional<bool>(const Syntax &, py::handle)> test;
    bool loops_and_cases;
};

}  // namespace standins
