// What a Python module offers its importers, read from its syntax tree (the
// interpreter's own ast). The comparison against a release asks two
// questions of two files, and they have two answers:
//
// - What this system's module offered: the names an importer of it may
//   rely on here. Those of its __all__ when it spells one; otherwise the
//   public names it binds at its top level other than by importing them,
//   and, in a package's __init__.py (the package's face), also the names
//   it takes with from-imports. A name a plain module only imports from
//   elsewhere (typing's Dict in a module that annotates with it) is a
//   helper of its own, not what it offers. Only what this interpreter
//   binds counts: a block under a test of TYPE_CHECKING, sys.version_info
//   or sys.platform is read where the test holds here (decided as type
//   checkers decide it), and a name deleted at the top level or only
//   annotated there is not offered.
// - What the release's module still offers: everything an importer can
//   still get from it, read for an interpreter that is not this one, so a
//   superset is safe (it can only leave a name found). Every public name
//   that any statement of its top level binds, in every block that runs
//   there (both branches of every test, loops, with, match, try): imports
//   (a name moved elsewhere and imported back is still there), targets of
//   assignments, for, with and := (also inside comprehensions), names
//   match cases capture, names declared global in any of its functions;
//   what its star imports bring; what its __all__ lists and what its
//   module-level __getattr__ answers. It may answer any name when its
//   text does not show which: a __getattr__ read no further, globals()
//   written or handed on, a star import whose names are not told.
#pragma once

#include <pybind11/pybind11.h>

namespace standins {

namespace py = pybind11;

// The names this system's module offered, in the order the module binds
// them; `package_face` when the module is a package's __init__.py.
py::list offered_names(py::handle module, bool package_face);

// `star_import(module, level)`, called for each star import of a release's
// module ("from ..core import *" is ("core", 2)), gives the names that
// import brings, or None where they are not told; a `star_import` that is
// None tells none.

// The names the release's module still offers; None when it may answer
// any name: nothing is gone from such a module.
py::object still_offered_names(py::handle module, py::handle star_import);

// The names a star import of the release's module brings: what its __all__
// lists when it spells one, else the public names it binds; None where its
// text does not tell which.
py::object star_imported_names(py::handle module, py::handle star_import);

}  // namespace standins
