// This system's side of offered_names.hpp: what the module offered its
// importers here, as this interpreter runs it.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include "standins/offered_names.hpp"
#include "standins/python_syntax.hpp"
#include "standins/top_level.hpp"
#include "support/pyops.hpp"

namespace standins {

namespace {

// Only the blocks that run on this interpreter, its tests read with what
// the module's names hold.
Blocks here(const ModuleContext &context) {
    return {[&context](const Syntax &syntax, py::handle test) { return holds_here(syntax, test, context); }, false};
}

// A module's top level as this interpreter runs it, each of its star
// imports followed once.
struct ReadHere {
    ReadHere(py::handle module, py::handle path, const StarImport &star_import, const OwnModuleShipped &shipped)
        : asked(star_import), own(path),
          context(syntax, module,
                  {[this](py::handle node) { return own.imported_by(syntax, node); },
                   [this](py::handle star_module, int level) { return star(star_module, level); }}),
          top(syntax, module, path, here(context), shipped) {}

    py::object star(py::handle star_module, int level) {
        py::tuple key = py::make_tuple(star_module, level);
        if (!brought.contains(key)) brought[key] = asked(star_module, level);
        return brought[key];
    }

    const StarImport &asked;
    py::dict brought;
    Syntax syntax;
    OwnModules own;
    ModuleContext context;
    TopLevel top;
};

// What __all__ holds once the top level has run, its methods read too
// (what a star import takes), at least: what a value or call its text
// does not show may add is left out, and one that may take out leaves
// only what is added after it.
py::list star_all(const std::vector<AllWrite> &writes) {
    // A list: a name added twice stays once taken out.
    py::list held;
    for (const AllWrite &write : writes) {
        if (!write.adds || (!write.names && !write.only_adds)) held = py::list();
        if (write.removed) {
            if (held.contains(*write.removed)) held.attr("remove")(*write.removed);
        } else if (write.names) {
            for (py::handle name : *write.names) held.append(name);
        }
    }
    Names names;
    names.add_all(held);
    return names.list();
}

// What __all__ holds once the top level has run: the last value it was
// given and what its methods and += did to it since; nothing where it is
// not given or its text does not show what one of them does.
std::optional<py::list> final_all(const std::vector<AllWrite> &writes) {
    if (writes.empty()) return std::nullopt;
    for (const AllWrite &write : writes)
        if (!write.names) return std::nullopt;
    return star_all(writes);
}

// How a place writes __all__ (writes_all): not at all, only adding to it
// (+=, append, extend, insert, sort, reverse), or otherwise (given,
// deleted, imported, taken from, its items set).
enum class AllPlace { None, Adds, Other };

AllPlace writes_all(const Syntax &syntax, py::handle node) {
    static const py::str all("__all__");
    if (syntax.is(node, {"AugAssign"}) && syntax.is_name(node.attr("target"), all))
        return syntax.is(node.attr("op"), {"Add"}) ? AllPlace::Adds : AllPlace::Other;
    if (syntax.is(node, {"Name"}))
        return all.equal(node.attr("id")) && !syntax.is(node.attr("ctx"), {"Load"}) ? AllPlace::Other : AllPlace::None;
    // __all__[1:] = ..., del __all__[0]: its items set or taken out.
    if (syntax.is(node, {"Subscript"}))
        return syntax.is_name(node.attr("value"), all) && !syntax.is(node.attr("ctx"), {"Load"}) ? AllPlace::Other
                                                                                                 : AllPlace::None;
    if (syntax.is(node, {"alias"})) return all.equal(bound_name(node)) ? AllPlace::Other : AllPlace::None;
    std::optional<AllCall> call = all_call(syntax, node);
    return !call ? AllPlace::None : call->only_adds ? AllPlace::Adds : AllPlace::Other;
}

// How many places in the blocks that run here write __all__ (writes_all),
// in functions, classes, loops and expressions too, and how many of them
// do other than only add. A global declaration writes nothing itself.
struct AllPlaces {
    std::size_t all = 0, taking = 0;
};

// Whether the function `node` declares __all__ global: else what it
// assigns to __all__ is a name of its own.
bool declares_all(const Syntax &syntax, py::handle node) {
    for (py::handle inner : syntax.walk(node))
        if (syntax.is(inner, {"Global"}) && inner.attr("names").contains(py::str("__all__"))) return true;
    return false;
}

AllPlaces all_write_places(const Syntax &syntax, py::handle module, const ModuleContext &context) {
    AllPlaces places;
    // Each node, and whether __all__ assigned there is a function's own.
    std::vector<std::pair<py::object, bool>> pending{{py::reinterpret_borrow<py::object>(module), false}};
    while (!pending.empty()) {
        auto [node, own] = std::move(pending.back());
        pending.pop_back();
        if (syntax.is(node, {"FunctionDef", "AsyncFunctionDef", "Lambda"})) own = !declares_all(syntax, node);
        AllPlace place = writes_all(syntax, node);
        // An assignment in a function of its own binds a local name.
        if (own && (syntax.is(node, {"Name", "AugAssign"}))) place = AllPlace::None;
        places.all += place != AllPlace::None ? 1 : 0;
        places.taking += place == AllPlace::Other ? 1 : 0;
        std::optional<bool> runs =
            syntax.is(node, {"If"}) ? holds_here(syntax, node.attr("test"), context) : std::nullopt;
        syntax.children(node, [&](py::handle field, py::handle child) {
            // The target of "__all__ += ..." is that place's.
            if ((runs == false && py::str("body").equal(field)) || (runs == true && py::str("orelse").equal(field)) ||
                (place != AllPlace::None && py::str("target").equal(field)))
                return;
            pending.emplace_back(py::reinterpret_borrow<py::object>(child), own);
        });
    }
    return places;
}

// Whether the top level's write `write` does other than only add.
bool takes(const AllWrite &write) { return !write.adds || write.removed || (write.by_call && !write.only_adds); }

}  // namespace

namespace {

// The key of an assignment to an entry of sys.modules (sys.modules[key] =,
// modules[key] = after "from sys import modules"); nothing for any other
// target.
std::optional<py::object> modules_entry(const Syntax &syntax, py::handle target) {
    if (!syntax.is(target, {"Subscript"})) return std::nullopt;
    py::handle entries = target.attr("value");
    if (!(syntax.is(entries, {"Attribute"}) && py::str("modules").equal(entries.attr("attr"))) &&
        !syntax.is_name(entries, "modules"))
        return std::nullopt;
    return syntax.key(target);
}

// Whether the key `key` of an entry of sys.modules is the module's own
// name (names_own_module, with `holders`) or a text spelling one of its
// full dotted names (`names`). Any other key is another module's entry: a
// text, a name built from its own (__name__ + ".moves"), another object's
// __name__, a name given anything else (a loop's over the modules it
// registers).
bool own_key(const Syntax &syntax, py::handle key, const py::set &holders, const py::list &names) {
    std::optional<py::str> text = syntax.text(key);
    return text ? names.contains(*text) : names_own_module(syntax, key, holders);
}

// The public names the top level binds (deleted ones left out), what its
// star imports bring where they can be followed, and of what it imports
// only those of `imported` kinds; an import that may fail here binds
// nothing this side stands behind.
py::list bound_names(ReadHere &read, std::initializer_list<Binding::Kind> imported) {
    Names names;
    for (const Binding &binding : read.top.bindings()) {
        if (binding.may_fail) continue;
        if (binding.kind == Binding::Kind::Deleted) {
            names.remove(binding.name);
        } else if (binding.kind == Binding::Kind::StarImport) {
            // What it cannot follow adds nothing.
            py::object brought = read.star(binding.name, binding.level);
            if (!brought.is_none())
                for (py::handle name : brought)
                    if (is_public(name)) names.add(name);
        } else if ((binding.kind == Binding::Kind::Defined ||
                    std::find(imported.begin(), imported.end(), binding.kind) != imported.end()) &&
                   is_public(binding.name)) {
            names.add(binding.name);
        }
    }
    return names.list();
}

}  // namespace

bool replaces_itself(py::handle module, py::handle path) {
    Syntax syntax;
    const py::set holders = own_name_holders(syntax, module);
    py::module_ lister = py::module_::import("Sulvane._list_imports");
    const py::list names = lister.attr("module_names")(path, lister.attr("packages_module_path")());
    for (py::handle node : syntax.walk(module)) {
        if (!syntax.is(node, {"Assign"})) continue;
        for (py::handle target : node.attr("targets"))
            if (std::optional<py::object> key = modules_entry(syntax, target))
                if (own_key(syntax, *key, holders, names)) return true;
    }
    return false;
}

namespace {

// The names a star import at the module's scope (`node`) brings, where
// it can be followed: one of them is bound by that import too, so the
// from-import that also names it does not bind it alone.
void star_brought(py::handle node, const StarImport &star_import, py::set &otherwise) {
    if (!star_import) return;
    py::object names = star_import(node.attr("module"), py::cast<int>(node.attr("level")));
    if (names.is_none()) return;
    for (py::handle name : names) otherwise.add(name);
}

// What the module binds at its top level: by import statements alone
// (`imported`), and otherwise.
struct TopBindings {
    Names imported;
    py::set otherwise;
};

// What the statement `node`, at the module's scope, binds there.
void module_binding(const Syntax &syntax, py::handle node, bool face, const StarImport &star_import,
                    TopBindings &bound) {
    Names &imported = bound.imported;
    py::set &otherwise = bound.otherwise;
    if (syntax.is(node, {"Import"})) {
        for (py::handle alias : node.attr("names")) imported.add(bound_root(alias));
    } else if (syntax.is(node, {"ImportFrom"})) {
        // A future import is a directive to the compiler for this file
        // alone; a face's from-imports are what it offers.
        const bool future = py::str("__future__").equal(node.attr("module"));
        for (py::handle alias : node.attr("names")) {
            py::object name = bound_name(alias);
            if (name.equal(py::str("*"))) {
                star_brought(node, star_import, otherwise);
                continue;
            }
            if (face && !future)
                otherwise.add(name);
            else
                imported.add(name);
        }
    } else if (syntax.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) {
        otherwise.add(node.attr("name"));
    } else if (syntax.is(node, {"Name"}) && syntax.is(node.attr("ctx"), {"Store"})) {
        otherwise.add(node.attr("id"));
    } else if (!syntax.captured_name(node).is_none()) {
        otherwise.add(syntax.captured_name(node));
    }
}

TopBindings top_bindings(py::handle module, py::handle path, const StarImport &star_import) {
    const Syntax syntax;
    const bool face = py::str("__init__.py").equal(support::basename(path));
    TopBindings bound;
    // Each node, and whether it stands at the module's scope: a function's
    // or class's body binds its own names, but for those it declares global.
    std::vector<std::pair<py::object, bool>> pending{{py::reinterpret_borrow<py::object>(module), true}};
    while (!pending.empty()) {
        auto [node, module_scope] = std::move(pending.back());
        pending.pop_back();
        if (syntax.is(node, {"Global"}))
            for (py::handle name : node.attr("names")) bound.otherwise.add(name);
        else if (module_scope)
            module_binding(syntax, node, face, star_import, bound);
        const bool scope = syntax.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef", "Lambda"});
        syntax.children(node, [&](py::handle, py::handle child) {
            pending.emplace_back(py::reinterpret_borrow<py::object>(child), module_scope && !scope);
        });
    }
    return bound;
}

}  // namespace

py::list import_only_names(py::handle module, py::handle path, const StarImport &star_import) {
    TopBindings bound = top_bindings(module, path, star_import);
    py::list only;
    for (py::handle name : bound.imported.list())
        if (!bound.otherwise.contains(name)) only.append(name);
    return only;
}

py::list offered_names(py::handle module, py::handle path, const StarImport &star_import,
                       const OwnModuleShipped &shipped) {
    if (replaces_itself(module, path)) return py::list();
    ReadHere read(module, path, star_import, shipped);
    const TopLevel &top = read.top;
    if (std::optional<py::list> all = final_all(top.all_writes())) return *all;
    if (top.package_face()) return bound_names(read, {Binding::Kind::FromImported, Binding::Kind::Submodule});
    return bound_names(read, {});
}

py::object star_imported_here(py::handle module, py::handle path, const StarImport &star_import,
                              const OwnModuleShipped &shipped) {
    if (replaces_itself(module, path)) return py::none();
    ReadHere read(module, path, star_import, shipped);
    const std::vector<AllWrite> &writes = read.top.all_writes();
    const AllPlaces places = all_write_places(read.syntax, module, read.context);
    // Without __all__ a star import takes every public name, what the
    // module imports too.
    if (places.all == 0)
        return bound_names(read, {Binding::Kind::FromImported, Binding::Kind::Submodule, Binding::Kind::Imported});
    // Every place that may take from __all__ must be one the top level
    // read in order: one in a function, loop or expression may run or
    // not. One that only adds leaves what the top level gave it there;
    // with no value given at the top level, __all__ may be unset.
    if (writes.empty() ||
        places.taking != static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), takes)))
        return py::none();
    return star_all(writes);
}

}  // namespace standins
