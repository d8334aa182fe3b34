// Writes into a module of the release that the module's own text does not
// show, read from the text of the code that makes them:
//
// - a helper (a function another module defines, or the module itself)
//   called in the module, or applied to a class or function of it as a
//   decorator, that reaches the module's namespace: its caller's frame
//   (sys._getframe(1).f_globals, inspect.currentframe().f_back), the
//   module's entry in sys.modules or importlib.import_module by the name
//   of an object the module made (cls.__module__) or by the name it is
//   handed (__name__), and that module's __dict__ or vars();
// - another module of the same top package that writes the module's
//   names through its entry in sys.modules (sys.modules['pkg'], or a key
//   made of texts and its own __name__).
//
// What a helper does with its arguments is read with the values the call
// hands it: constants, the module's own name, an object of the module
// (whose __name__ and __module__ are known), and the values its own text
// gives its names. A write whose name is read from those is that name; a
// write whose name is not told may write any name, and so may exec run in
// the namespace. Another object the helper puts in the module's place in
// sys.modules may answer any name, but for one of a class of the helper's
// module whose objects hand each lookup on to the module they are handed
// (module_wrapper.hpp): that one offers the module's names, and what is
// set on it. What the readers here do not see, by choice:
//
// - a helper the check does not find among the release's files (a
//   function of an extension module, one bound other than by def or an
//   import, one reached through a star import) writes nothing it can
//   tell: no text of the release shows its code;
// - what a helper hands the namespace on to (a further call, its caller)
//   is not followed: warnings.warn hands its caller's globals to
//   warn_explicit, which reads them, and taking every hand-on for a write
//   made some thirty modules of the standard library any name;
// - a helper's names are read from its own def and the aliases of
//   sys.modules, sys._getframe, inspect.currentframe and
//   importlib.import_module its module's top level binds by a from-import
//   or a plain assignment; one bound otherwise is not taken for them;
// - a key of sys.modules the text does not make of texts and the module's
//   own name (one handed in, one a call computes) names none of the
//   package's modules, and only the modules of the module's own top
//   package are read for writes into its entry.
//
// A module the check cannot parse (a newer syntax) is read by its text
// (python_release.py): a helper in it cannot be told where the text of
// its def spells what a helper's code must (RELEASE_HELPER_MARKERS), and
// one whose tokens spell what taking an entry needs
// (RELEASE_ENTRY_MARKERS) may write any name into its package's modules.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

#include "standins/python_syntax.hpp"

namespace standins {

namespace py = pybind11;

// What such writes add to a module: the names, or why they may be any.
struct Written {
    py::list names;
    std::optional<std::string> unshown;
};

// The functions of a module that may reach another module's namespace
// (their text names a frame's globals, sys.modules, import_module or an
// alias of one its top level binds), by qualified name ("f",
// "Class.method"), each with those aliases and the classes its top level
// binds by a class statement (name -> (ClassDef, whether an earlier class
// statement binds the name too)), and the names its top level binds by
// importing: name -> (module or None, level, the name imported, None for a
// module bound by "import"). `source` is the module's text.
py::tuple helper_table(const Syntax &syntax, py::handle module, py::handle source);

// The helper "from <level dots><module> import <qualname>" names in the
// module being read (as helper_table gives it), None where none is found,
// or why it cannot be told (a text: a module the check cannot read may
// hold it).
using FindHelper = std::function<py::object(py::handle module, int level, const std::string &qualname)>;

// What the helpers the module's calls and decorators reach write into it.
// `calls` are the module's calls, `decorated` its decorated classes and
// functions.
Written helper_writes(const Syntax &syntax, py::handle module, const std::vector<py::object> &calls,
                      const std::vector<py::object> &decorated, const FindHelper &find);

// groundwork.RELEASE_ENTRY_MARKERS, the names a module's text spells where
// it may take a module's entry in sys.modules (or the module by its name),
// and groundwork.RELEASE_HELPER_MARKERS, those a helper's text spells where
// it may reach another module's namespace: a text that spells none of them
// (NFKC-normalised) writes no other module's names that the readers here
// would find, so the driver need not parse it for them.
void define_release_markers(py::module_ &m);

// What the module `writer`, imported under the name `name`, writes into
// the entries of sys.modules it takes by a key its text shows (a constant,
// or one its text makes of constants and its own __name__): key ->
// (names, None), or (None, why) where it may write any name there.
py::dict entries_written(const Syntax &syntax, py::handle writer, py::handle name);

}  // namespace standins
