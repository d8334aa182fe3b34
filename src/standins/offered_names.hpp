// What a Python module offers its importers, read from its syntax tree (the
// interpreter's own ast). The comparison against a release asks two
// questions of two files, and each side reads what its own interpreter
// binds:
//
// - What this system's module offered (offered_here.cpp): the names an
//   importer of it may rely on here. The check reads them off python3
//   importing the module (harvest_payload's PythonImportInfo, in the
//   probes' sandbox) and asks this reader only which names an import
//   statement alone binds (import_only_names); the whole reading below is
//   for what python3 does not tell of. Those of its __all__ when it spells
//   one (the value it is left with); otherwise the public names it binds
//   at its top level other than by importing them, what its star imports
//   bring and, in a package's __init__.py (the package's face), also the
//   names it takes with from-imports and the submodules its imports bind
//   in it, those of its own modules only where this system ships them (an
//   import of one that is not there fails and binds nothing). Its own
//   modules are what its relative imports name and what absolute imports
//   name that start with any full dotted name of its package, as the
//   module path spells it (an absolute import starts at the path's root:
//   in pkg/json/, "from json import dumps" is the standard library's; a
//   .pth file that adds a package's folder gives the packages in it a
//   second name); where no name is told, no absolute import is taken for
//   its own. They are looked for where python3 looks: the package's
//   folder, and each folder of the module path holding it where
//   pkgutil.extend_path widens its __path__. An import in the body of a
//   try whose handlers may catch its failure binds nothing this side
//   stands behind, but of the package's own modules found there: it may
//   fail here. A name a plain module only imports from elsewhere
//   (typing's Dict in a module that annotates with it) is a helper of its
//   own, not what it offers. Only what this interpreter binds counts: a
//   block under a test decided before the code runs (python_syntax.hpp's
//   holds_here: also os and sys under other names and flags every run
//   here sets alike) is read where the test holds here; loops and match
//   cases, the targets of
//   with and :=, and what its functions bind in it are not read (whether
//   they bind is a run's to tell), and a name deleted at the top level or
//   only annotated there is not offered. A star import brings the value
//   __all__ ends with, its methods read too, where the module spells one,
//   else every public name it binds, its imports too; where the text does not
//   show all it may add (a name, a loop, a decorator that only add), what
//   the top level shows stays in it and the rest is not judged; where a
//   place the top level does not read may take from it or replace it, or
//   the star import cannot be followed, nothing from it is judged. A
//   module that puts another object in its place in sys.modules (the
//   entry its own name keys, not one of the other modules it registers)
//   offers none of its text's names: its importers get that object.
//   This side offers only names it can stand behind: one it leaves out is
//   at worst a loss not found, one it adds that python3 never binds would
//   be a loss reported that is none.
// - What the release's module still offers (offered_by_release.cpp):
//   everything an importer can still get from it, read for an interpreter
//   that is not this one, so a superset is safe (it can only leave a name
//   found). Every name any block of its top level binds (both branches of
//   every test but TYPE_CHECKING's and a constant's (if False:), whose
//   body no interpreter runs; loops, with, match, try), imports included
//   (a name moved elsewhere and imported back is still there), targets of for, with and := (also
//   inside comprehensions), names match cases capture, names declared
//   global in any of its functions, the submodules its imports bind
//   (where the release ships them, when its file list is known); what
//   its star imports bring; every name any value of its __all__ that may
//   reach the end of the module lists (one replaced further down its
//   block by another that every run reaching it passes is gone); the
//   members @global_enum writes from a class whose body shows them; the
//   class _convert_ makes and the members it writes (its own names, or
//   where it is handed a source of its own, the names its filter admits,
//   which are not told: name_filter.hpp); the keys a dict spells that
//   "|=" writes through a name holding its namespace; the names the
//   helpers its calls and decorators reach write into it, and those the
//   modules of its package write through its entry in sys.modules by its
//   dotted name (helper_writes.hpp, which says what those readers leave
//   aside; the latter added by the driver); and
//   what its module-level __getattr__ answers (getattr_answers.hpp). It
//   may answer any name where its text does not show which: a
//   __getattr__ read no further, its namespace written by any way that
//   reaches it (globals(), locals(), vars(), exec, its module object by
//   whatever name or key, an enum helper whose members or filter its
//   text does not show, such a helper or module; a read writes nothing,
//   also one held in a name), a star import whose names are not told. A package also offers every submodule the release
//   ships in it that the release's interpreter imports, folders of data
//   files too, which only the release's file list tells (the driver adds
//   them); a star import of it brings of those only what __all__ lists or
//   its own modules may import, as the rest is bound only where another
//   importer came first. Its own modules the fetched packages lack are
//   absent only where no package of the release the check did not fetch
//   may ship them; otherwise what the face takes from them stands.
//
// What both sides read alike (which blocks run, what each statement binds)
// is top_level.hpp and python_syntax.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "standins/helper_writes.hpp"
#include "standins/top_level.hpp"

namespace standins {

namespace py = pybind11;

// The names this system's module (parsed from the file `path`) offered,
// in the order the module binds them; `shipped` tells which of its own
// modules a package's face imports.
py::list offered_names(py::handle module, py::handle path, const StarImport &star_import,
                       const OwnModuleShipped &shipped);

// The names a star import of this system's module brings: the names its
// __all__ surely ends with where it spells one (what its text does not
// show it adds is left out), None where a place the top level does not
// read may take from it; else the names it offered.
py::object star_imported_here(py::handle module, py::handle path, const StarImport &star_import,
                              const OwnModuleShipped &shipped);

// Whether this system's module (parsed from the file `path`) puts another
// object in its place in sys.modules (sys.modules[__name__] = ...): its
// importers then get that object, whose names its text does not show, so
// this side stands behind none of them (offered_names offers none,
// star_imported_here says None). Only its own name reaches its own entry.
bool replaces_itself(py::handle module, py::handle path);

// The names this system's module (parsed from the file `path`) binds at its
// top level only by import statements, which it does not offer: those of
// its future imports, and of its imports (but a package face's
// from-imports) where no other binding anywhere in its text gives the same
// name (an assignment, a def or class, a target, a global declaration in a
// function), or that a star import of it brings too (`star_import`, where
// it can be followed). What python3 binds decides the rest: this only
// classifies.
py::list import_only_names(py::handle module, py::handle path, const StarImport &star_import);

// A release reader's answer: the names, or None where the module may
// answer any name, with why for the log (empty where the star import's
// own reading said it); and the filters of its enum helpers, whose
// admitted names may be there too (name_filter.hpp).
struct ReleaseNames {
    py::object names;
    std::string why;
    std::vector<py::object> filters;
};

// The names the release's module (parsed from the file `path`) still
// offers; `shipped` tells which of its own modules a package's face
// imports (none: the release's files are not known, every one counts).
ReleaseNames still_offered_names(py::handle module, py::handle path, const StarImport &star_import,
                                 const OwnModuleShipped &shipped, const FindHelper &find);

// The names a star import of the release's module brings: what any of its
// __all__ values lists when it spells one, else the public names it
// binds.
ReleaseNames star_imported_names(py::handle module, py::handle path, const StarImport &star_import,
                                 const OwnModuleShipped &shipped, const FindHelper &find);

}  // namespace standins
