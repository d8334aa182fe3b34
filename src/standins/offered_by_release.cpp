// The release's side of offered_names.hpp: what the module may still offer
// on an interpreter the check does not run, a superset where its blocks
// leave a choice.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "standins/getattr_answers.hpp"
#include "standins/offered_names.hpp"
#include "standins/python_syntax.hpp"
#include "standins/top_level.hpp"

namespace standins {

namespace {

// Every block any interpreter may run: only a TYPE_CHECKING body is none.
const Blocks kAnywhere{holds_anywhere, true};

// What the release's module binds beyond its top-level statements, and what
// it does to its namespace, from one walk over the whole module in the
// blocks any interpreter may run:
// - every name it stores at module scope (for, with and unpacking targets,
//   := also inside comprehensions), the names its match cases capture, the
//   names declared global in any of its functions (bound where one of them
//   runs, whether at import or not: a superset, safe on this side), and
//   the attributes it sets on its own entry of sys.modules;
// - every value any block gives __all__: at module scope, in a function
//   when one declares it global, or through its methods anywhere;
// - why it may answer any name: its namespace written through globals()
//   (or locals() and vars() at module scope, where they are globals()), by
//   exec at module scope, or through its own entry of sys.modules, other
//   than in its __getattr__, which binds only names that __getattr__
//   answers.
class ReleaseScope {
public:
    ReleaseScope(const Syntax &syntax, py::handle module) : syntax_(syntax) {
        const std::pair<const char *, Role> roles[] = {
            {"FunctionDef", Role::Scope},      {"AsyncFunctionDef", Role::Scope}, {"Lambda", Role::Scope},
            {"ClassDef", Role::Scope},         {"ListComp", Role::Comprehension}, {"SetComp", Role::Comprehension},
            {"DictComp", Role::Comprehension}, {"GeneratorExp", Role::Comprehension},
            {"AnnAssign", Role::Annotation},   {"Global", Role::Global},          {"Name", Role::Name},
            {"MatchAs", Role::Capture},        {"MatchStar", Role::Capture},      {"MatchMapping", Role::Capture},
            {"Call", Role::Call},              {"Subscript", Role::Subscript},    {"If", Role::If},
            {"alias", Role::Alias}};
        for (const auto &[name, role] : roles) {
            py::handle kind = syntax_.kind(name);
            if (!kind.is_none()) roles_[kind.ptr()] = role;
        }
        walk(module);
    }

    const Names &names() const { return names_; }

    bool all_declared() const {
        for (const Write &write : all_writes_)
            if (counts(write)) return true;
        return false;
    }

    // Every name any value of __all__ lists; nothing where the text of
    // one does not show them.
    std::optional<py::list> all() const {
        Names listed;
        for (const Write &write : all_writes_) {
            if (!counts(write)) continue;
            if (!write.names) return std::nullopt;
            listed.add_all(*write.names);
        }
        return listed.list();
    }

    // Why the module may answer any name; empty where its text shows
    // every name.
    const std::string &unshown() const { return unshown_; }

private:
    // What a kind of node means here; a whole module is walked, so a node
    // is asked once, by its class.
    enum class Role { Other, Scope, Comprehension, Annotation, Global, Name, Capture, Call, Subscript, If, Alias };

    // Where a node stands: at module scope, in a comprehension at module
    // scope (its := binds a module name, its for targets do not), or in
    // a function or class body.
    enum class Scope { Module, Comprehension, Inner };

    struct Pending {
        py::object node, parent;
        Scope scope;
        bool in_getattr;
    };

    // A value given to __all__; one given in a function counts where a
    // function declares __all__ global.
    struct Write {
        std::optional<py::list> names;
        bool in_function;
    };

    bool counts(const Write &write) const { return !write.in_function || all_global_; }

    Role role(py::handle node) const {
        auto found = roles_.find(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())));
        return found == roles_.end() ? Role::Other : found->second;
    }

    void walk(py::handle module) {
        // A stack, not recursion: a tree is as deep as the parser went.
        std::vector<Pending> pending{{py::reinterpret_borrow<py::object>(module), py::none(), Scope::Module, false}};
        while (!pending.empty()) {
            Pending here = std::move(pending.back());
            pending.pop_back();
            Role kind = role(here.node);
            visit(here, kind);
            bool getattr = kind == Role::Scope && here.scope == Scope::Module &&
                           syntax_.is(here.node, {"FunctionDef"}) && getattr_.equal(here.node.attr("name"));
            Scope inside = kind == Role::Comprehension && here.scope != Scope::Inner ? Scope::Comprehension : here.scope;
            // An annotation alone binds nothing; a branch no interpreter
            // runs binds nothing.
            bool unbound = kind == Role::Annotation && here.node.attr("value").is_none();
            std::optional<bool> runs =
                kind == Role::If ? kAnywhere.test(syntax_, here.node.attr("test")) : std::nullopt;
            syntax_.children(here.node, [&](py::handle field, py::handle child) {
                bool body = body_.equal(field);
                if ((unbound && target_.equal(field)) || (runs == false && body) ||
                    (runs == true && orelse_.equal(field)))
                    return;
                pending.push_back({py::reinterpret_borrow<py::object>(child), here.node,
                                   kind == Role::Scope && body ? Scope::Inner : inside,
                                   here.in_getattr || (getattr && body)});
            });
        }
    }

    void visit(const Pending &here, Role kind) {
        const py::object &node = here.node;
        switch (kind) {
        case Role::Global:
            names_.add_all(node.attr("names"));
            for (py::handle name : node.attr("names")) all_global_ = all_global_ || all_name_.equal(name);
            break;
        case Role::Name:
            stored(here);
            break;
        case Role::Capture: {
            py::object name = py::getattr(node, syntax_.is(node, {"MatchMapping"}) ? "rest" : "name");
            if (!name.is_none() && here.scope == Scope::Module) names_.add(name);
            break;
        }
        case Role::Call:
            called(here);
            break;
        case Role::Subscript:
            if (!here.in_getattr && is_own_entry(node)) own_entry_used(here);
            break;
        case Role::Alias:
            // "from .core import __all__": a value its text does not show.
            if (here.scope == Scope::Module &&
                all_name_.equal(node.attr("asname").is_none() ? node.attr("name") : node.attr("asname")))
                all_writes_.push_back({std::nullopt, false});
            break;
        default:
            break;
        }
    }

    void stored(const Pending &here) {
        const py::object &node = here.node;
        if (!syntax_.is(node.attr("ctx"), {"Store"})) return;
        bool walrus = syntax_.is(here.parent, {"NamedExpr"});
        if (here.scope == Scope::Module || (here.scope == Scope::Comprehension && walrus)) names_.add(node.attr("id"));
        if (all_name_.equal(node.attr("id")))
            all_writes_.push_back({given_all(here.parent), here.scope == Scope::Inner});
    }

    // What an assignment that is `parent` of __all__ gives it: nothing
    // shown for a target of for, with, unpacking or :=.
    std::optional<py::list> given_all(py::handle parent) const {
        if (syntax_.is(parent, {"Assign", "AnnAssign"})) return all_listed(syntax_, parent.attr("value"));
        if (syntax_.is(parent, {"AugAssign"}) && syntax_.is(parent.attr("op"), {"Add"}))
            return all_listed(syntax_, parent.attr("value"));
        return std::nullopt;
    }

    void called(const Pending &here) {
        const py::object &node = here.node;
        if (std::optional<AllCall> call = all_call(syntax_, node)) {
            all_writes_.push_back({call->added, false});
            return;
        }
        if (here.in_getattr) return;
        // At module scope locals() and vars() are globals().
        const bool module_scope = here.scope == Scope::Module;
        for (const auto &[namespace_, anywhere] : {std::pair{"globals", true}, {"locals", false}, {"vars", false}}) {
            if ((anywhere || module_scope) && syntax_.is_call_of(node, namespace_) &&
                py::len(node.attr("args")) == 0 && !only_read(node, here.parent))
                any_name(std::string("it writes its names through ") + namespace_ + "()");
        }
        if (module_scope && syntax_.is_call_of(node, "exec") && !own_namespace_given(node))
            any_name("it runs exec at its top level");
    }

    // exec(code, {...}) or exec(code, dict(...)) writes a namespace of its
    // own.
    bool own_namespace_given(py::handle call) const {
        py::list arguments = call.attr("args");
        if (arguments.size() < 2) return false;
        py::handle given = arguments[1];
        return syntax_.is(given, {"Dict"}) || syntax_.is_call_of(given, "dict");
    }

    // Whether globals() is only looked in: globals()[x], .get(x), "x in
    // globals()" and the like.
    bool only_read(py::handle call, py::handle parent) const {
        if (syntax_.is(parent, {"Compare"})) return true;
        if (!syntax_.is(parent, {"Subscript", "Attribute"}) || parent.attr("value").ptr() != call.ptr()) return false;
        if (syntax_.is(parent, {"Subscript"})) return syntax_.is(parent.attr("ctx"), {"Load"});
        for (const char *reading : {"get", "keys", "values", "items", "copy", "__contains__", "__getitem__"})
            if (py::str(reading).equal(parent.attr("attr"))) return true;
        return false;
    }

    // sys.modules[__name__]: the module's own object.
    bool is_own_entry(py::handle subscript) const {
        py::object table = subscript.attr("value");
        return syntax_.is(table, {"Attribute"}) && py::str("modules").equal(table.attr("attr")) &&
               syntax_.is_name(syntax_.key(subscript), "__name__");
    }

    // Its attributes read, looked up with getattr or hasattr, or compared:
    // nothing written; one set by name: that name bound; anything else
    // (another object put in its place, setattr, its __dict__, the object
    // handed on) may write any name.
    void own_entry_used(const Pending &here) {
        const py::object &node = here.node, &parent = here.parent;
        if (syntax_.is(node.attr("ctx"), {"Store"}))
            return any_name("it puts another object in its place in sys.modules");
        if (syntax_.is(node.attr("ctx"), {"Del"}) || syntax_.is(parent, {"Compare"})) return;
        if (syntax_.is(parent, {"Attribute"}) && parent.attr("value").ptr() == node.ptr()) {
            py::object attribute = parent.attr("attr");
            bool stored = syntax_.is(parent.attr("ctx"), {"Store"});
            bool dunder = py::str("__dict__").equal(attribute) || py::str("__class__").equal(attribute);
            if (stored && !dunder) names_.add(attribute);
            if (!dunder) return;
        } else if (syntax_.is(parent, {"Call"}) &&
                   (syntax_.is_call_of(parent, "getattr") || syntax_.is_call_of(parent, "hasattr"))) {
            return;
        }
        any_name("it writes its names through its entry in sys.modules");
    }

    void any_name(std::string why) {
        if (unshown_.empty()) unshown_ = std::move(why);
    }

    const Syntax &syntax_;
    std::unordered_map<PyObject *, Role> roles_;
    const py::str body_{"body"}, orelse_{"orelse"}, target_{"target"}, getattr_{"__getattr__"}, all_name_{"__all__"};
    Names names_;
    std::vector<Write> all_writes_;
    bool all_global_ = false;
    std::string unshown_;
};

ReleaseNames any_name(std::string why) { return {py::none(), std::move(why)}; }

// Adds what the module's star imports bring to `names` (their public names
// where `public_only`); false where one is not told.
bool add_star_imported(const TopLevel &top, const StarImport &star_import, Names &names, bool public_only) {
    for (const Binding &binding : top.bindings()) {
        if (binding.kind != Binding::Kind::StarImport) continue;
        py::object brought = star_import(binding.name, binding.level);
        if (brought.is_none()) return false;
        for (py::handle name : brought)
            if (!public_only || is_public(name)) names.add(name);
    }
    return true;
}

// The public names the top level and the whole module's scope bind, but
// by star imports.
void add_bound(const TopLevel &top, const ReleaseScope &scope, Names &names) {
    for (const Binding &binding : top.bindings())
        if (binding.kind != Binding::Kind::StarImport && binding.kind != Binding::Kind::Deleted &&
            is_public(binding.name))
            names.add(binding.name);
    for (py::handle name : scope.names().list())
        if (is_public(name)) names.add(name);
}

}  // namespace

ReleaseNames still_offered_names(py::handle module, py::handle path, const StarImport &star_import) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kAnywhere);
    ReleaseScope scope(syntax, module);
    if (top.getattr_unshown()) return any_name("its __getattr__ is bound other than by a def");
    if (!scope.unshown().empty()) return any_name(scope.unshown());
    Names names;
    if (!add_star_imported(top, star_import, names, false)) return any_name("");
    if (std::optional<py::list> all = scope.all()) names.add_all(*all);
    add_bound(top, scope, names);
    for (const py::object &function : top.getattr_functions()) {
        std::optional<py::list> answered = getattr_answers(syntax, top, module, function);
        if (!answered) return any_name("its __getattr__ may answer any name");
        names.add_all(*answered);
    }
    return {names.list(), ""};
}

ReleaseNames star_imported_names(py::handle module, py::handle path, const StarImport &star_import) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kAnywhere);
    ReleaseScope scope(syntax, module);
    // With __all__, the import takes what it lists (through __getattr__
    // too); without, the public names the module binds.
    if (scope.all_declared()) {
        std::optional<py::list> all = scope.all();
        if (!all) return any_name("its __all__ lists names its text does not show");
        return {*all, ""};
    }
    if (!scope.unshown().empty()) return any_name(scope.unshown());
    Names names;
    if (!add_star_imported(top, star_import, names, true)) return any_name("");
    add_bound(top, scope, names);
    return {names.list(), ""};
}

}  // namespace standins
