// The release's side of offered_names.hpp: what the module may still offer
// on an interpreter the check does not run, a superset where its blocks
// leave a choice.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// What the order of the module's top level tells of __all__:
// - the places that write it whose value no run of the module keeps: each
//   followed in its block by an assignment of __all__, with nothing around
//   them that may carry on past an error between the two (try, with).
//   Writes in functions and expressions are never replaced here: they may
//   run after the assignment;
// - whether every run that imports the module sets it.
class AllInOrder {
public:
    AllInOrder(const Syntax &syntax, py::handle module) : syntax_(syntax) {
        always_set_ = sets(module.attr("body"));
        block(module.attr("body"), true);
    }

    bool replaced(PyObject *write) const { return replaced_.count(write) != 0; }
    bool always_set() const { return always_set_; }

private:
    using Writes = std::vector<PyObject *>;

    // The writes of `body` that may still stand at its end.
    Writes block(py::handle body, bool may_replace) {
        Writes standing;
        for (py::handle node : body) {
            if (assigns_all(node)) {
                if (may_replace) replaced_.insert(standing.begin(), standing.end());
                if (may_replace) standing.clear();
                standing.push_back(node.ptr());
            } else if (syntax_.is(node, {"AugAssign"}) && syntax_.is_name(node.attr("target"), all_)) {
                standing.push_back(node.ptr());
            } else if (syntax_.is(node, {"Expr"}) && all_call(syntax_, node.attr("value"))) {
                standing.push_back(node.attr("value").ptr());
            } else if (syntax_.is(node, {"Import", "ImportFrom"})) {
                for (py::handle alias : node.attr("names"))
                    if (all_.equal(bound_name(alias)))
                        standing.push_back(alias.ptr());
            } else {
                nested(node, may_replace, standing);
            }
        }
        return standing;
    }

    // The blocks of a compound statement, each of which may run or not.
    void nested(py::handle node, bool may_replace, Writes &standing) {
        if (!syntax_.is(node, {"If", "Try", "TryStar", "With", "AsyncWith", "For", "AsyncFor", "While", "Match"}))
            return;
        bool body_runs = true, orelse_runs = true;
        if (syntax_.is(node, {"If"})) {
            std::optional<bool> runs = holds_anywhere(syntax_, node.attr("test"));
            body_runs = runs != false;
            orelse_runs = runs != true;
        }
        // An error between two writes in these may be caught, or held
        // back by the context manager, and the first write kept.
        bool guarded = syntax_.is(node, {"Try", "TryStar", "With", "AsyncWith"});
        auto run = [&](py::handle body) {
            Writes inner = block(body, may_replace && !guarded);
            standing.insert(standing.end(), inner.begin(), inner.end());
        };
        if (body_runs && py::hasattr(node, "body")) run(node.attr("body"));
        for (const char *clauses : {"handlers", "cases"})
            if (py::hasattr(node, clauses))
                for (py::handle clause : node.attr(clauses)) run(clause.attr("body"));
        if (orelse_runs && py::hasattr(node, "orelse")) run(node.attr("orelse"));
        if (py::hasattr(node, "finalbody")) run(node.attr("finalbody"));
    }

    // Whether every run of `body` that ends without an error sets __all__:
    // a statement of it assigns it, or each of its branches does (an if's
    // both, a try's body or else and every handler, a match whose last case
    // takes anything); a try whose body starts by assigning it, or whose
    // finally does. Loops and with (which may hold an error back) may not.
    bool sets(py::handle body) const {
        for (py::handle node : body)
            if (sets_one(node)) return true;
        return false;
    }

    bool sets_one(py::handle node) const {
        if (assigns_all(node)) return true;
        if (syntax_.is(node, {"If"})) {
            std::optional<bool> runs = holds_anywhere(syntax_, node.attr("test"));
            return (runs == false || sets(node.attr("body"))) && (runs == true || sets(node.attr("orelse")));
        }
        if (syntax_.is(node, {"Try", "TryStar"})) {
            py::list body = node.attr("body");
            if (sets(node.attr("finalbody")) || (body.size() > 0 && assigns_all(body[0]))) return true;
            if (!sets(body) && !sets(node.attr("orelse"))) return false;
            for (py::handle handler : node.attr("handlers"))
                if (!sets(handler.attr("body"))) return false;
            return true;
        }
        if (syntax_.is(node, {"Match"})) {
            py::list cases = node.attr("cases");
            if (cases.size() == 0) return false;
            py::handle last = cases[cases.size() - 1];
            bool takes_anything = syntax_.is(last.attr("pattern"), {"MatchAs"}) &&
                                  last.attr("pattern").attr("pattern").is_none() && last.attr("guard").is_none();
            for (py::handle each : cases)
                if (!sets(each.attr("body"))) return false;
            return takes_anything;
        }
        return false;
    }

    // __all__ = ... or __all__: ... = ..., with __all__ a target of its own.
    bool assigns_all(py::handle node) const {
        if (syntax_.is(node, {"AnnAssign"}))
            return !node.attr("value").is_none() && syntax_.is_name(node.attr("target"), all_);
        if (!syntax_.is(node, {"Assign"})) return false;
        for (py::handle target : node.attr("targets"))
            if (syntax_.is_name(target, all_)) return true;
        return false;
    }

    const Syntax &syntax_;
    const py::str all_{"__all__"};
    std::unordered_set<PyObject *> replaced_;
    bool always_set_ = false;
};

// What the release's module binds beyond its top-level statements, and what
// it does to its namespace, from one walk over the whole module in the
// blocks any interpreter may run:
// - every name it stores at module scope (for, with and unpacking targets,
//   := also inside comprehensions), the names its match cases capture, the
//   names declared global in any of its functions (bound where one of them
//   runs, whether at import or not: a superset, safe on this side), and
//   the attributes it sets on its own module object;
// - every value any block gives __all__ that may reach the end of the
//   module: at module scope, in a function when one declares it global, or
//   through its methods anywhere;
// - why it may answer any name: its namespace written, other than in its
//   __getattr__ (which binds only names that __getattr__ answers). Its
//   namespace is globals() (and locals() and vars() at module scope) and
//   its module object (sys.modules[__name__], and every name that holds
//   it); a read writes nothing (an item or attribute read, in, iteration,
//   sorted() and the like, getattr(), hasattr(), isinstance(), an
//   argument of __import__), and exec writes it where given no namespace
//   of its own. Anything else done with either may write any name.
class ReleaseScope {
public:
    ReleaseScope(const Syntax &syntax, py::handle module) : syntax_(syntax), order_(syntax, module) {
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
        walk(module, &ReleaseScope::visit);
        // A name that holds the module object is known only once the walk
        // has seen it bound: its uses are read in a second walk.
        if (!module_names_.empty()) walk(module, &ReleaseScope::visit_module_name);
    }

    const Names &names() const { return names_; }

    bool all_declared() const {
        for (const Write &write : all_writes_)
            if (counts(write)) return true;
        return false;
    }

    // Whether every run of the module gives __all__ a value; where one may
    // not, a star import takes the public names.
    bool all_always_set() const { return order_.always_set(); }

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

    // A value given to __all__ at the place `at` (the statement, call or
    // import that gives it); one given in a function counts where a
    // function declares __all__ global.
    struct Write {
        std::optional<py::list> names;
        bool in_function;
        PyObject *at;
    };

    using Visit = void (ReleaseScope::*)(const Pending &, Role);

    bool counts(const Write &write) const {
        return (!write.in_function || all_global_) && !order_.replaced(write.at);
    }

    Role role(py::handle node) const {
        auto found = roles_.find(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())));
        return found == roles_.end() ? Role::Other : found->second;
    }

    void walk(py::handle module, Visit visit) {
        // A stack, not recursion: a tree is as deep as the parser went.
        std::vector<Pending> pending{{py::reinterpret_borrow<py::object>(module), py::none(), Scope::Module, false}};
        while (!pending.empty()) {
            Pending here = std::move(pending.back());
            pending.pop_back();
            Role kind = role(here.node);
            (this->*visit)(here, kind);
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
            if (!here.in_getattr && is_own_entry(node)) module_object_used(here);
            break;
        case Role::Alias:
            // "from .core import __all__": a value its text does not show.
            if (here.scope == Scope::Module &&
                all_name_.equal(bound_name(node)))
                all_writes_.push_back({std::nullopt, false, node.ptr()});
            break;
        default:
            break;
        }
    }

    // The uses of the names that hold the module object.
    void visit_module_name(const Pending &here, Role kind) {
        if (kind == Role::Name && !here.in_getattr && syntax_.is(here.node.attr("ctx"), {"Load"}) &&
            module_names_.contains(here.node.attr("id")))
            module_object_used(here);
    }

    void stored(const Pending &here) {
        const py::object &node = here.node;
        if (!syntax_.is(node.attr("ctx"), {"Store"})) return;
        bool walrus = syntax_.is(here.parent, {"NamedExpr"});
        if (here.scope == Scope::Module || (here.scope == Scope::Comprehension && walrus)) names_.add(node.attr("id"));
        if (all_name_.equal(node.attr("id")))
            all_writes_.push_back({given_all(here.parent), here.scope == Scope::Inner, here.parent.ptr()});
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
            all_writes_.push_back({call->added, false, node.ptr()});
            return;
        }
        if (here.in_getattr) return;
        // At module scope locals() and vars() are globals().
        const bool module_scope = here.scope == Scope::Module;
        for (const auto &[namespace_, anywhere] : {std::pair{"globals", true}, {"locals", false}, {"vars", false}}) {
            if ((anywhere || module_scope) && syntax_.is_call_of(node, namespace_) &&
                py::len(node.attr("args")) == 0 && !namespace_read(node, here.parent))
                any_name(std::string("it writes its names through ") + namespace_ + "()");
        }
        if (module_scope && syntax_.is_call_of(node, "exec") && !namespace_given(node))
            any_name("it runs exec at its top level");
    }

    // Whether exec is given a namespace (its second argument, or globals=),
    // which is the module's own only where globals() or its module object
    // is handed to it, and that is judged where they are.
    bool namespace_given(py::handle call) const {
        py::list arguments = call.attr("args");
        py::object given = arguments.size() >= 2 ? py::object(arguments[1]) : py::none();
        for (py::handle keyword : call.attr("keywords"))
            if (py::str("globals").equal(keyword.attr("arg"))) given = keyword.attr("value");
        return !given.is_none() && !(syntax_.is(given, {"Constant"}) && given.attr("value").is_none());
    }

    // Whether the namespace `node` (globals()) is only read where it
    // stands: looked in (globals()[x], .get(x), "x in globals()"), iterated
    // over, copied, or handed to a function that only reads it.
    bool namespace_read(py::handle node, py::handle parent) const {
        if (syntax_.is(parent, {"Compare"})) return true;
        if (syntax_.is(parent, {"For", "AsyncFor", "comprehension"})) return parent.attr("iter").ptr() == node.ptr();
        if (syntax_.is(parent, {"Call"})) return read_by(parent, node);
        if (!syntax_.is(parent, {"Subscript", "Attribute"}) || parent.attr("value").ptr() != node.ptr()) return false;
        if (syntax_.is(parent, {"Subscript"})) return syntax_.is(parent.attr("ctx"), {"Load"});
        for (const char *reading : {"get", "keys", "values", "items", "copy", "__contains__", "__getitem__"})
            if (py::str(reading).equal(parent.attr("attr"))) return true;
        return false;
    }

    // Whether the call `call` only reads its argument `argument`.
    bool read_by(py::handle call, py::handle argument) const {
        py::handle function = call.attr("func");
        bool among_arguments = false;
        for (py::handle given : call.attr("args")) among_arguments = among_arguments || given.ptr() == argument.ptr();
        if (!among_arguments || !syntax_.is(function, {"Name"})) return false;
        static const char *const readers[] = {"sorted", "list", "tuple", "set", "frozenset", "dict", "len",
                                              "iter", "any", "all", "enumerate", "print", "repr", "__import__"};
        for (const char *reader : readers)
            if (py::str(reader).equal(function.attr("id"))) return true;
        return false;
    }

    // sys.modules[__name__]: the module's own object.
    bool is_own_entry(py::handle subscript) const {
        py::object table = subscript.attr("value");
        return syntax_.is(table, {"Attribute"}) && py::str("modules").equal(table.attr("attr")) &&
               syntax_.is_name(syntax_.key(subscript), "__name__");
    }

    // The module object (its entry in sys.modules, or a name that holds
    // it) used at `here`: its attributes read, looked up with getattr or
    // hasattr, its class asked with isinstance, or compared: nothing
    // written; held in a name: that name's uses judged too; one attribute
    // set by name: that name bound; anything else (another object put in
    // its place, setattr, its __dict__ or __class__, the object handed on)
    // may write any name.
    void module_object_used(const Pending &here) {
        const py::object &node = here.node, &parent = here.parent;
        if (syntax_.is(node.attr("ctx"), {"Store"})) {
            // A name that held it now holds something else.
            if (syntax_.is(node, {"Name"})) return;
            return any_name("it puts another object in its place in sys.modules");
        }
        if (syntax_.is(node.attr("ctx"), {"Del"}) || syntax_.is(parent, {"Compare"})) return;
        if (syntax_.is(parent, {"Attribute"}) && parent.attr("value").ptr() == node.ptr()) {
            py::object attribute = parent.attr("attr");
            if (py::str("__dict__").equal(attribute) || py::str("__class__").equal(attribute))
                return any_name("it writes its names through its entry in sys.modules");
            if (!syntax_.is(parent.attr("ctx"), {"Store"})) return;
            // Set through a name that holds it, the object may be another
            // one by then.
            if (syntax_.is(node, {"Name"})) return any_name("it writes its names through its entry in sys.modules");
            names_.add(attribute);
            return;
        }
        if (syntax_.is(parent, {"Call"}) && parent.attr("func").ptr() != node.ptr() && first_argument(parent, node) &&
            (syntax_.is_call_of(parent, "getattr") || syntax_.is_call_of(parent, "hasattr") ||
             syntax_.is_call_of(parent, "isinstance")))
            return;
        if (held_in_names(parent, node)) return;
        any_name("it writes its names through its entry in sys.modules");
    }

    bool first_argument(py::handle call, py::handle node) const {
        py::list arguments = call.attr("args");
        return arguments.size() > 0 && arguments[0].ptr() == node.ptr();
    }

    // "this = sys.modules[__name__]": the names then hold the module
    // object.
    bool held_in_names(py::handle parent, py::handle node) {
        if (!syntax_.is(parent, {"Assign"}) || parent.attr("value").ptr() != node.ptr()) return false;
        for (py::handle target : parent.attr("targets"))
            if (!syntax_.is(target, {"Name"})) return false;
        for (py::handle target : parent.attr("targets")) module_names_.add(target.attr("id"));
        return true;
    }

    void any_name(std::string why) {
        if (unshown_.empty()) unshown_ = std::move(why);
    }

    const Syntax &syntax_;
    AllInOrder order_;
    std::unordered_map<PyObject *, Role> roles_;
    const py::str body_{"body"}, orelse_{"orelse"}, target_{"target"}, getattr_{"__getattr__"}, all_name_{"__all__"};
    Names names_;
    std::vector<Write> all_writes_;
    bool all_global_ = false;
    // The names that hold the module object.
    py::set module_names_;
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

ReleaseNames still_offered_names(py::handle module, py::handle path, const StarImport &star_import,
                                 const OwnModuleShipped &shipped) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kAnywhere, shipped);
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

ReleaseNames star_imported_names(py::handle module, py::handle path, const StarImport &star_import,
                                 const OwnModuleShipped &shipped) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kAnywhere, shipped);
    ReleaseScope scope(syntax, module);
    // With __all__, the import takes what it lists (through __getattr__
    // too); without, the public names the module binds.
    Names names;
    if (scope.all_declared()) {
        std::optional<py::list> all = scope.all();
        if (!all) return any_name("its __all__ lists names its text does not show");
        if (scope.all_always_set()) return {*all, ""};
        names.add_all(*all);
    }
    if (!scope.unshown().empty()) return any_name(scope.unshown());
    if (!add_star_imported(top, star_import, names, true)) return any_name("");
    add_bound(top, scope, names);
    return {names.list(), ""};
}

}  // namespace standins
