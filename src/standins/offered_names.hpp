// What a Python module offers its importers, read from its syntax tree (the
// interpreter's own ast). The comparison against a release asks two
// questions of two files, and they have two answers:
//
// - What this system's module offered: the names an importer of it may
//   rely on. Those of its __all__ when it spells one; otherwise the public
//   names it binds at its top level other than by importing them, and, in
//   a package's __init__.py (the package's face), also the names it takes
//   with from-imports. A name a plain module only imports from elsewhere
//   (typing's Dict in a module that annotates with it) is a helper of its
//   own, not what it offers.
// - What the release's module still offers: everything an importer can
//   still get from it. Every public name it binds at its top level,
//   imports included (a name moved elsewhere and imported back is still
//   there), what its __all__ lists and what its module-level __getattr__
//   answers.
#pragma once

#include <pybind11/pybind11.h>

namespace standins {

namespace py = pybind11;

// The names this system's module offered, in the order the module binds
// them; `package_face` when the module is a package's __init__.py.
py::list offered_names(py::handle module, bool package_face);

// The names the release's module still offers; None when its __getattr__
// may answer any name (its text does not show which): nothing is gone from
// such a module.
py::object still_offered_names(py::handle module);

}  // namespace standins
