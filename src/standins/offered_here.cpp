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

}  // namespace

py::list offered_names(py::handle module, py::handle path, const StarImport &star_import) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kHere);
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

}  // namespace standins
