#include "standins/top_level.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "support/pyops.hpp"

namespace standins {

OwnModules::OwnModules(py::handle path) : face_(py::str("__init__.py").equal(support::basename(path))) {
    if (!face_) return;
    py::module_ lister = py::module_::import("Sulvane._list_imports");
    for (py::handle name : lister.attr("package_names")(path, lister.attr("packages_module_path")()))
        packages_.push_back(name.attr("split")("."));
    // The longest name that starts an import names the package there.
    std::stable_sort(packages_.begin(), packages_.end(),
                     [](const py::list &one, const py::list &other) { return one.size() > other.size(); });
}

py::object OwnModules::parts(py::handle dotted, int level, int *named_by) const {
    if (!face_ || level > 1 || (dotted.is_none() && level == 0)) return py::none();
    py::list parts = dotted.is_none() ? py::list() : py::list(dotted.attr("split")("."));
    if (named_by) *named_by = -1;
    if (level == 1) return std::move(parts);
    // An absolute import starts at the module path's root.
    for (std::size_t name = 0; name < packages_.size(); ++name) {
        const auto length = static_cast<py::ssize_t>(packages_[name].size());
        if (static_cast<py::ssize_t>(parts.size()) < length || !packages_[name].equal(parts[py::slice(0, length, 1)]))
            continue;
        if (named_by) *named_by = static_cast<int>(name);
        return parts[py::slice(length, static_cast<py::ssize_t>(parts.size()), 1)];
    }
    return py::none();
}

bool OwnModules::imported_by(const Syntax &syntax, py::handle node) const {
    if (syntax.is(node, {"ImportFrom"})) {
        py::object level = node.attr("level");
        return !parts(node.attr("module"), level.is_none() ? 0 : level.cast<int>()).is_none();
    }
    for (py::handle alias : node.attr("names")) {
        py::object own = parts(alias.attr("name"), 0);
        if (!own.is_none() && py::len(own) > 0) return true;
    }
    return false;
}

TopLevel::TopLevel(const Syntax &syntax, py::handle module, py::handle path, Blocks blocks, OwnModuleShipped shipped)
    : syntax_(syntax), blocks_(std::move(blocks)), shipped_(std::move(shipped)), own_(path) {
    collect(module.attr("body"));
}

std::optional<py::object> TopLevel::only_value(py::handle name) const {
    auto found = values_.find(py::str(name).cast<std::string>());
    if (found == values_.end() || found->second.size() != 1 || found->second[0].is_none()) return std::nullopt;
    return found->second[0];
}

void TopLevel::collect(py::handle body) {
    for (py::handle node : body) statement(node);
}

void TopLevel::statement(py::handle node) {
    if (syntax_.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) {
        py::object name = node.attr("name");
        if (name.equal(py::str("__getattr__"))) {
            if (syntax_.is(node, {"FunctionDef"}))
                getattr_functions_.push_back(py::reinterpret_borrow<py::object>(node));
            else
                getattr_unshown_ = true;
        }
        bind(Binding::Kind::Defined, name);
    } else if (syntax_.is(node, {"Assign"})) {
        for (py::handle target : node.attr("targets")) assigned(target, node.attr("value"));
    } else if (syntax_.is(node, {"AnnAssign"})) {
        // An annotation alone ("count: int") binds nothing.
        if (!node.attr("value").is_none()) assigned(node.attr("target"), node.attr("value"));
    } else if (syntax_.is(node, {"AugAssign"})) {
        if (syntax_.is_name(node.attr("target"), "__all__"))
            all_writes_.push_back(syntax_.is(node.attr("op"), {"Add"})
                                      ? AllWrite{all_listed(syntax_, node.attr("value")), true, false, std::nullopt, true}
                                      : AllWrite{std::nullopt, false});
        else
            assigned(node.attr("target"), py::none());
    } else if (syntax_.is(node, {"ImportFrom"})) {
        imported_from(node);
    } else if (syntax_.is(node, {"Import"})) {
        imported(node);
    } else if (syntax_.is(node, {"Expr"})) {
        if (std::optional<AllCall> call = all_call(syntax_, node.attr("value")))
            all_writes_.push_back({call->added, true, true, call->removed, call->only_adds});
    } else if (syntax_.is(node, {"Delete"})) {
        for (py::handle target : node.attr("targets")) deleted(target);
    } else if (syntax_.is(node, {"If"})) {
        std::optional<bool> runs = blocks_.test(syntax_, node.attr("test"));
        if (runs != false) collect(node.attr("body"));
        if (runs != true) collect(node.attr("orelse"));
    } else if (syntax_.is(node, {"Try", "TryStar", "With"}) ||
               (blocks_.loops_and_cases && syntax_.is(node, {"For", "AsyncFor", "While", "AsyncWith", "Match"}))) {
        blocks(node);
    }
}

// The blocks of a compound statement, in the order of the text.
void TopLevel::blocks(py::handle node) {
    // A failure in a try's body may be caught by its handlers (not in its
    // else, nor in its finally).
    const int guards = syntax_.is(node, {"Try", "TryStar"}) && py::len(node.attr("handlers")) > 0 ? 1 : 0;
    guarded_ += guards;
    if (py::hasattr(node, "body")) collect(node.attr("body"));
    guarded_ -= guards;
    for (const char *clauses : {"handlers", "cases"})
        if (py::hasattr(node, clauses))
            for (py::handle clause : node.attr(clauses)) collect(clause.attr("body"));
    for (const char *block : {"orelse", "finalbody"})
        if (py::hasattr(node, block)) collect(node.attr(block));
}

void TopLevel::imported(py::handle node) {
    // import a.b binds a; import a.b as c binds c.
    for (py::handle alias : node.attr("names")) {
        py::object dotted = alias.attr("name"), as_name = alias.attr("asname");
        int named_by;
        py::object own = own_.parts(dotted, 0, &named_by);
        if (!own.is_none() && py::len(own) > 0) {
            if (not_shipped(own)) continue;
            bind_submodule(own[py::int_(0)], named_by);
        }
        bind(Binding::Kind::Imported, as_name.is_none() ? dotted.attr("partition")(".")[py::int_(0)] : as_name,
             py::none(), guarded_ > 0 && own.is_none());
    }
}

void TopLevel::imported_from(py::handle node) {
    // A future import is a directive to the compiler for this file alone:
    // the name it binds is offered to no one.
    py::object module = node.attr("module");
    if (py::str("__future__").equal(module)) return;
    int level = node.attr("level").is_none() ? 0 : node.attr("level").cast<int>();
    int named_by;
    py::object own = own_.parts(module, level, &named_by);
    const bool from_itself = !own.is_none() && py::len(own) == 0;
    if (!own.is_none() && !from_itself) {
        if (not_shipped(own)) return;
        bind_submodule(own[py::int_(0)], named_by);
    }
    // A plain module's import of a sibling that is not there fails too
    // ("from .cext import parse" beside a pure fallback).
    const bool sibling = !own_.face() && level == 1;
    if (sibling && !module.is_none() && not_shipped(module.attr("split")("."))) return;
    for (py::handle alias : node.attr("names")) {
        py::object name = bound_name(alias);
        if (name.equal(py::str("*"))) {
            bindings_.push_back({Binding::Kind::StarImport, module, level});
            continue;
        }
        py::list submodule;
        submodule.append(alias.attr("name"));
        // "from . import core" takes what the package has bound, else its
        // submodule, which importing binds in the package under its own
        // name too ("from . import core as _core" binds core).
        if (from_itself && !values_.count(py::str(alias.attr("name")).cast<std::string>())) {
            if (not_shipped(submodule)) continue;
            bind_submodule(alias.attr("name"), named_by);
        }
        // Only the package's own modules are found where an import looks
        // for them; a plain module's "from . import cext" finds only a
        // sibling there or a name the package binds.
        const bool may_fail =
            guarded_ > 0 && own.is_none() && !(sibling && (!module.is_none() || !not_shipped(submodule)));
        bind(Binding::Kind::FromImported, name, py::none(), may_fail);
    }
}

// Only the first part is asked: a module below it may be one its package
// puts into sys.modules when imported (six.moves, a vendoring import hook).
bool TopLevel::not_shipped(py::handle parts) const {
    if (!shipped_ || py::len(parts) == 0) return false;
    py::list first;
    first.append(parts[py::int_(0)]);
    return !shipped_(first);
}

void TopLevel::bind(Binding::Kind kind, py::handle name, py::handle value, bool may_fail) {
    bool imported = kind == Binding::Kind::FromImported || kind == Binding::Kind::Imported;
    if (name.equal(py::str("__getattr__")) && kind != Binding::Kind::Defined) getattr_unshown_ = true;
    // __all__ taken from elsewhere lists what the text does not show.
    if (imported && name.equal(py::str("__all__"))) all_writes_.push_back({std::nullopt, false});
    values_[py::str(name).cast<std::string>()].push_back(py::reinterpret_borrow<py::object>(value));
    bindings_.push_back({kind, py::reinterpret_borrow<py::object>(name), 0, may_fail});
}

// Importing the package's own submodule `name` binds it in the package
// this face runs as where a relative import names it (`named_by` -1); an
// absolute one, by one of the package's names, binds it in the package
// imported under that name: only once it has been imported by each.
void TopLevel::bind_submodule(py::handle name, int named_by) {
    if (named_by >= 0 && own_.names() > 1) {
        std::set<int> &named = named_by_[py::str(name).cast<std::string>()];
        named.insert(named_by);
        if (named.size() < own_.names()) return;
    }
    bind(Binding::Kind::Submodule, name);
}

// "del name" (also of several, in a tuple or list).
void TopLevel::deleted(py::handle target) {
    if (syntax_.is(target, {"Tuple", "List"})) {
        for (py::handle element : target.attr("elts")) deleted(element);
    } else if (syntax_.is(target, {"Name"})) {
        bindings_.push_back({Binding::Kind::Deleted, target.attr("id")});
    }
}

// An assignment to `target` of `value` (None where the value of this very
// target is not at hand).
void TopLevel::assigned(py::handle target, py::handle value) {
    if (syntax_.is(target, {"Tuple", "List"})) {
        for (py::handle element : target.attr("elts")) assigned(element, py::none());
        return;
    }
    // a, *rest = ...
    if (syntax_.is(target, {"Starred"})) {
        assigned(target.attr("value"), py::none());
        return;
    }
    if (!syntax_.is(target, {"Name"})) return;
    py::object name = target.attr("id");
    if (name.equal(py::str("__all__"))) {
        all_writes_.push_back({value.is_none() ? std::nullopt : all_listed(syntax_, value), false});
        return;
    }
    if (name.equal(py::str("__getattr__"))) getattr_unshown_ = true;
    bind(Binding::Kind::Defined, name, value);
}

}  // namespace standins
