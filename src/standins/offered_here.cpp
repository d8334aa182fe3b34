// This system's side of offered_names.hpp: what the module offered its
// importers here, as this interpreter runs it.
#include <optional>
#include <vector>

#include "standins/offered_names.hpp"
#include "standins/python_syntax.hpp"
#include "standins/top_level.hpp"

namespace standins {

namespace {

// Only the blocks that run on this interpreter.
const Blocks kHere{holds_here, false};

// What __all__ holds once the top level has run: the last value it was
// given and what was added to it since; nothing where it is not given or
// its text does not show what it holds. What its methods add is not read
// here (it is mostly added under tests of this system's platform): the
// public names the module binds stand in.
std::optional<py::list> final_all(const std::vector<AllWrite> &writes) {
    if (writes.empty()) return std::nullopt;
    Names names;
    bool shown = true;
    for (const AllWrite &write : writes) {
        if (!write.adds) {
            names = Names();
            shown = true;
        }
        if (write.names && !write.by_call)
            names.add_all(*write.names);
        else
            shown = false;
    }
    return shown ? std::optional<py::list>(names.list()) : std::nullopt;
}

// What __all__ holds once the top level has run, its methods read too
// (what a star import takes): nothing where its text does not show that.
std::optional<py::list> star_all(const std::vector<AllWrite> &writes) {
    Names names;
    for (const AllWrite &write : writes) {
        if (!write.names) return std::nullopt;
        if (!write.adds) names = Names();
        if (write.removed)
            names.remove(*write.removed);
        else
            names.add_all(*write.names);
    }
    return names.list();
}

// Whether `node` writes or declares __all__: an assignment, del or global
// of it, an import of it, a call of one of its methods.
bool writes_all(const Syntax &syntax, py::handle node) {
    static const py::str all("__all__");
    if (syntax.is(node, {"Name"})) return all.equal(node.attr("id")) && !syntax.is(node.attr("ctx"), {"Load"});
    if (syntax.is(node, {"Global", "Nonlocal"})) return node.attr("names").contains(all);
    if (syntax.is(node, {"alias"}))
        return all.equal(bound_name(node));
    return syntax.is(node, {"Call"}) && syntax.is(node.attr("func"), {"Attribute"}) &&
           syntax.is_name(node.attr("func").attr("value"), all);
}

// How many places in the blocks that run here write __all__ (writes_all),
// in functions, classes, loops and expressions too.
std::size_t all_write_places(const Syntax &syntax, py::handle module) {
    std::size_t places = 0;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(module)};
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        places += writes_all(syntax, node) ? 1 : 0;
        std::optional<bool> runs = syntax.is(node, {"If"}) ? holds_here(syntax, node.attr("test")) : std::nullopt;
        syntax.children(node, [&](py::handle field, py::handle child) {
            if ((runs == false && py::str("body").equal(field)) || (runs == true && py::str("orelse").equal(field)))
                return;
            pending.push_back(py::reinterpret_borrow<py::object>(child));
        });
    }
    return places;
}

}  // namespace

py::list offered_names(py::handle module, py::handle path, const StarImport &star_import,
                       const OwnModuleShipped &shipped) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kHere, shipped);
    if (std::optional<py::list> all = final_all(top.all_writes())) return *all;
    Names names;
    for (const Binding &binding : top.bindings()) {
        switch (binding.kind) {
        case Binding::Kind::Deleted:
            names.remove(binding.name);
            break;
        case Binding::Kind::StarImport: {
            // What it cannot follow adds nothing.
            py::object brought = star_import(binding.name, binding.level);
            if (!brought.is_none())
                for (py::handle name : brought)
                    if (is_public(name)) names.add(name);
            break;
        }
        case Binding::Kind::Defined:
            if (is_public(binding.name)) names.add(binding.name);
            break;
        case Binding::Kind::FromImported:
        case Binding::Kind::Submodule:
            if (top.package_face() && is_public(binding.name)) names.add(binding.name);
            break;
        case Binding::Kind::Imported:
            break;
        }
    }
    return names.list();
}

py::object star_imported_here(py::handle module, py::handle path, const StarImport &star_import,
                              const OwnModuleShipped &shipped) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kHere, shipped);
    const std::size_t places = all_write_places(syntax, module);
    if (places == 0) return offered_names(module, path, star_import, shipped);
    // Every place that writes __all__ must be one the top level read in
    // order: one in a function, loop or expression may run or not.
    if (places != top.all_writes().size()) return py::none();
    std::optional<py::list> all = star_all(top.all_writes());
    return all ? py::object(*all) : py::none();
}

}  // namespace standins
