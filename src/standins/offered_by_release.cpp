// The release's side of offered_names.hpp: what the module may still offer
// on an interpreter the check does not run, a superset where its blocks
// leave a choice.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "standins/getattr_answers.hpp"
#include "standins/helper_writes.hpp"
#include "standins/name_filter.hpp"
#include "standins/offered_names.hpp"
#include "standins/python_syntax.hpp"
#include "standins/top_level.hpp"

namespace standins {

namespace {

const char *const kReplaced = "it puts another object in its place in sys.modules";

// Every block any interpreter may run: only a TYPE_CHECKING body is none.
const Blocks kAnywhere{holds_anywhere, true};

// What the order of the module's top level tells of __all__:
// - the places that write it whose value no run of the module keeps: each
//   followed in its block by an assignment of __all__ that every run
//   passing the write reaches: nothing around them may carry on past an
//   error between the two (try, with), and no break, continue or return
//   between them may leave the block first. Writes in functions and
//   expressions are never replaced here: they may run after the
//   assignment;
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
        Writes standing, left_by_a_jump;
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
            // A run that jumps out of the block here leaves these writes
            // standing: no later assignment in the block reaches them.
            if (jumps_out(node, false)) {
                left_by_a_jump.insert(left_by_a_jump.end(), standing.begin(), standing.end());
                standing.clear();
            }
        }
        standing.insert(standing.end(), left_by_a_jump.begin(), left_by_a_jump.end());
        return standing;
    }

    // Whether the statement `node` may leave the block it stands in by
    // break, continue or return: one that a loop inside it takes (in that
    // loop's body, not its else) or that belongs to a function inside it
    // stays in the block.
    bool jumps_out(py::handle node, bool in_loop) const {
        if (syntax_.is(node, {"Return"})) return true;
        if (syntax_.is(node, {"Break", "Continue"})) return !in_loop;
        if (syntax_.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) return false;
        const bool loop = syntax_.is(node, {"For", "AsyncFor", "While"});
        for (const char *block : {"body", "orelse", "finalbody", "handlers", "cases"}) {
            if (!py::hasattr(node, block)) continue;
            const bool taken = in_loop || (loop && std::string("body") == block);
            for (py::handle inner : node.attr(block)) {
                // Handlers and cases hold their statements in a body.
                if (syntax_.is(inner, {"ExceptHandler", "match_case"})) {
                    for (py::handle statement : inner.attr("body"))
                        if (jumps_out(statement, taken)) return true;
                } else if (jumps_out(inner, taken)) {
                    return true;
                }
            }
        }
        return false;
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
// - the members an enum helper writes into it where the text shows them
//   (@global_enum on a class whose body binds them plainly; _convert_'s
//   class, and its members: its own names, or a source's its filter
//   admits, kept as the filter);
// - the keys a dict spells that "|=" writes through a name holding its
//   namespace;
// - why it may answer any name: its namespace written, other than in its
//   __getattr__ (which binds only names that __getattr__ answers). Every
//   way to it counts, as the interpreter reaches it whatever the text
//   calls it: globals() (and locals() and vars() at module scope) and
//   every name that holds it; its module object, an entry of sys.modules
//   (under any name that holds sys.modules) whose key may be its own name
//   (only a text or a submodule's name is another module's), and every
//   name that holds it, one name bound from another in any order; exec
//   handed no namespace at the top level, or any namespace but a dict it
//   makes itself (a frame's f_globals, a module's __dict__ are its own);
//   an enum helper handed it whose members its text does not show
//   (global_enum called, _convert_ handed a class name or a filter it
//   cannot read). A read writes nothing (an item or attribute read,
//   in, iteration, sorted() and the like, getattr(), hasattr(),
//   isinstance(), an argument of __import__), also through a name that
//   holds it. Anything else done with either may write any name.
class ReleaseScope {
public:
    ReleaseScope(const Syntax &syntax, py::handle module)
        : syntax_(syntax), order_(syntax, module), module_(module.ptr()) {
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
        // What holds the module object, its namespace or sys.modules is
        // known only once a walk has seen it bound, and one name may be
        // bound from another further down the text: their uses are read
        // again until no new name turns up.
        if (sys_modules_seen_ || !modules_tables_.empty() || !namespace_names_.empty()) {
            std::size_t known;
            do {
                known = holders();
                walk(module, &ReleaseScope::visit_holder);
            } while (holders() > known);
        }
        for (const Pending &call : execs_) exec_run(call);
        // The walk takes a block's statements last first: the filters in
        // the order of the text.
        std::sort(filters_.begin(), filters_.end(), [](const py::object &one, const py::object &other) {
            return one.attr("lineno").cast<long>() < other.attr("lineno").cast<long>();
        });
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

    // Whether it may put another object in its place in sys.modules: its
    // importers then get that object, whatever its own __all__ says.
    bool replaced() const { return replaced_; }

    // The filters of the enum helpers that write members of a source of
    // their own into it: the names they admit may be there.
    const std::vector<py::object> &filters() const { return filters_; }

    // Its calls, and its decorated classes and functions: the helpers they
    // reach may write its names (helper_writes.hpp).
    const std::vector<py::object> &calls() const { return calls_; }
    const std::vector<py::object> &decorated() const { return decorated_; }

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
        // The function or class whose body holds the node, or the module.
        PyObject *function;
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
    using Assigned = std::pair<PyObject *, std::string>;

    bool counts(const Write &write) const {
        return (!write.in_function || all_global_) && !order_.replaced(write.at);
    }

    Role role(py::handle node) const {
        auto found = roles_.find(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())));
        return found == roles_.end() ? Role::Other : found->second;
    }

    void walk(py::handle module, Visit visit) {
        // A stack, not recursion: a tree is as deep as the parser went.
        std::vector<Pending> pending{
            {py::reinterpret_borrow<py::object>(module), py::none(), Scope::Module, false, module.ptr()}};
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
                const bool inner = kind == Role::Scope && body;
                pending.push_back({py::reinterpret_borrow<py::object>(child), here.node,
                                   inner ? Scope::Inner : inside, here.in_getattr || (getattr && body),
                                   inner ? here.node.ptr() : here.function});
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
            py::object name = syntax_.captured_name(node);
            if (!name.is_none() && here.scope == Scope::Module) names_.add(name);
            break;
        }
        case Role::Scope:
            if (syntax_.is(node, {"ClassDef"}) && global_enum(node)) enum_members(node);
            if (py::hasattr(node, "decorator_list") && py::len(node.attr("decorator_list")) != 0)
                decorated_.push_back(node);
            break;
        case Role::Call:
            called(here);
            break;
        case Role::Subscript:
            sys_modules_seen_ = sys_modules_seen_ || modules_attribute(node.attr("value"));
            break;
        case Role::Alias:
            // "from .core import __all__": a value its text does not show.
            if (here.scope == Scope::Module &&
                all_name_.equal(bound_name(node)))
                all_writes_.push_back({std::nullopt, false, node.ptr()});
            // "from sys import modules": sys.modules under a name.
            if (syntax_.is(here.parent, {"ImportFrom"}) && py::str("sys").equal(here.parent.attr("module")) &&
                py::str("modules").equal(node.attr("name")))
                modules_tables_.add(bound_name(node));
            break;
        default:
            break;
        }
    }

    std::size_t holders() const { return py::len(module_names_) + py::len(namespace_names_); }

    // The uses of sys.modules[...] and of the names that hold the module
    // object or its namespace.
    void visit_holder(const Pending &here, Role kind) {
        if (here.in_getattr) return;
        if (kind == Role::Subscript && is_own_entry(here.node)) return module_object_used(here);
        if (kind == Role::Name && syntax_.is(here.parent, {"AugAssign"}) &&
            here.parent.attr("target").ptr() == here.node.ptr())
            return augmented(here);
        if (kind != Role::Name || !syntax_.is(here.node.attr("ctx"), {"Load"})) return;
        py::object id = here.node.attr("id");
        if (module_names_.contains(id)) module_object_used(here);
        if (namespace_names_.contains(id)) namespace_used(here, namespace_names_[id]);
    }

    // The namespace (globals() and the like, or a name that holds it)
    // used at `here`: only read, or held in names whose uses are judged
    // too; anything else may write any name.
    void namespace_used(const Pending &here, py::handle function) {
        if (namespace_read(here.node, here.parent)) return;
        if (std::optional<py::list> holding = holding_names(here.parent, here.node)) {
            for (py::handle name : *holding) namespace_names_[name] = function;
            return;
        }
        any_name("it writes its names through " + py::str(function).cast<std::string>() + "()");
    }

    // "_g |= {...}" on a name that holds the namespace writes the keys the
    // dict spells; on one that holds the module object, what its class
    // makes of it.
    void augmented(const Pending &here) {
        py::object id = here.node.attr("id");
        if (module_names_.contains(id)) return any_name("it writes its names through its entry in sys.modules");
        if (!namespace_names_.contains(id)) return;
        std::string why = "it writes its names through " + py::str(namespace_names_[id]).cast<std::string>() + "()";
        py::object value = here.parent.attr("value");
        std::optional<py::set> keys = syntax_.is(here.parent.attr("op"), {"BitOr"}) ? spelt_keys(value) : std::nullopt;
        if (!keys) return any_name(why);
        for (py::handle key : *keys) names_.add(key);
    }

    // The keys a dict literal (all of them texts) or dict() of keywords
    // spells.
    std::optional<py::set> spelt_keys(py::handle value) const {
        if (syntax_.is(value, {"Dict"})) return listed_texts(syntax_, value);
        if (!syntax_.is_call_of(value, "dict") || py::len(value.attr("args")) != 0) return std::nullopt;
        return keyword_names(value);
    }

    void stored(const Pending &here) {
        const py::object &node = here.node;
        if (!syntax_.is(node.attr("ctx"), {"Store"})) return;
        held_value(here);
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

    // What the stored name `here` is bound to, where that is sys.modules
    // or the module's name; every value a name is given, for what exec is
    // handed.
    void held_value(const Pending &here) {
        if (!syntax_.is(here.parent, {"Assign"})) return;
        py::object id = here.node.attr("id"), value = here.parent.attr("value");
        if (modules_attribute(value)) modules_tables_.add(id);
        if (reads_own_name(syntax_, value)) own_name_keys_.add(id);
        assigned_values_[{here.function, py::str(id).cast<std::string>()}].push_back(value);
    }

    void called(const Pending &here) {
        const py::object &node = here.node;
        if (std::optional<AllCall> call = all_call(syntax_, node)) {
            all_writes_.push_back({call->added, false, node.ptr()});
            return;
        }
        calls_.push_back(node);
        if (here.in_getattr) return;
        if (global_enum_called(here)) return any_name("an enum helper writes members its text does not show into it");
        if (converting(node)) converted(node);
        // At module scope locals() and vars() are globals().
        const bool module_scope = here.scope == Scope::Module;
        for (const auto &[namespace_, anywhere] : {std::pair{"globals", true}, {"locals", false}, {"vars", false}}) {
            if ((anywhere || module_scope) && syntax_.is_call_of(node, namespace_) &&
                py::len(node.attr("args")) == 0)
                namespace_used(here, py::str(namespace_));
        }
        if (syntax_.is_call_of(node, "exec")) execs_.push_back(here);
    }

    // exec writes the module's names where it is given no namespace at
    // the top level, or one that may be the module's: a frame's
    // f_globals, a function's __globals__, a module's __dict__, an import
    // of the module's own name, or a name that holds one of them, the
    // module object or globals(). A namespace handed in by a caller is
    // the caller's: handing this module's globals() on is judged where it
    // is handed.
    void exec_run(const Pending &here) {
        py::list arguments = here.node.attr("args");
        py::object given = arguments.size() >= 2 ? py::object(arguments[1]) : py::none();
        for (py::handle keyword : here.node.attr("keywords"))
            if (py::str("globals").equal(keyword.attr("arg"))) given = keyword.attr("value");
        if (given.is_none() || (syntax_.is(given, {"Constant"}) && given.attr("value").is_none())) {
            if (here.scope == Scope::Module) any_name("it runs exec at its top level");
            return;
        }
        std::set<Assigned> followed;
        if (may_be_namespace(given, here.function, followed))
            any_name("it runs exec in a namespace that may be its own");
    }

    // Whether `value`, in the body of `function`, may be the module's
    // namespace; a name is followed to the values its function (else the
    // module) gives it, one it is not given there being a caller's.
    bool may_be_namespace(py::handle value, PyObject *function, std::set<Assigned> &followed) const {
        for (py::handle part : syntax_.walk(value)) {
            if (syntax_.is(part, {"Attribute"})) {
                py::object way = part.attr("attr");
                if (way.equal(py::str("f_globals")) || way.equal(py::str("__globals__")) ||
                    (way.equal(py::str("__dict__")) && may_be_module(part.attr("value"))))
                    return true;
            }
            // In a function locals() and vars() are its own names.
            if (syntax_.is_call_of(part, "globals") ||
                (function == module_ && (syntax_.is_call_of(part, "vars") || syntax_.is_call_of(part, "locals"))))
                return true;
            if (!syntax_.is(part, {"Name"})) continue;
            py::object id = part.attr("id");
            if (module_names_.contains(id) || namespace_names_.contains(id)) return true;
            for (PyObject *scope : {function, module_}) {
                auto values = assigned_values_.find({scope, py::str(id).cast<std::string>()});
                if (values == assigned_values_.end()) continue;
                if (followed.insert(values->first).second)
                    for (const py::object &each : values->second)
                        if (may_be_namespace(each, scope, followed)) return true;
                break;
            }
        }
        return false;
    }

    // Whether `value` may be the module object: it names the module's
    // own name (importlib.import_module(__name__)), its entry in
    // sys.modules, or a name that holds it.
    bool may_be_module(py::handle value) const {
        for (py::handle part : syntax_.walk(value)) {
            if (reads_own_name(syntax_, part) || (syntax_.is(part, {"Subscript"}) && is_own_entry(part))) return true;
            if (syntax_.is(part, {"Name"}) &&
                (module_names_.contains(part.attr("id")) || own_name_keys_.contains(part.attr("id"))))
                return true;
        }
        return false;
    }

    // global_enum called at the top level writes the members of a class
    // of the module's into it; called in a function, of the class that
    // function is handed, which may be any module's.
    bool global_enum_called(const Pending &here) const {
        py::handle function = here.node.attr("func");
        return (syntax_.is_name(function, "global_enum") ||
                (syntax_.is(function, {"Attribute"}) && py::str("global_enum").equal(function.attr("attr")))) &&
               here.scope == Scope::Module;
    }

    // A call of enum's _convert_ (or its older _convert).
    bool converting(py::handle call) const {
        py::handle function = call.attr("func");
        return syntax_.is(function, {"Attribute"}) && (py::str("_convert_").equal(function.attr("attr")) ||
                                                       py::str("_convert").equal(function.attr("attr")));
    }

    // _convert_(name, module, filter, source=None, ...) handed the
    // module's own name (__name__ here; another module's is not this
    // one's concern) binds the enum class it makes under `name` and writes
    // its members into the module: the names of `source` that `filter`
    // admits, decided at run time. Without a source (or with the module
    // itself) they are the module's own names, offered already; with one,
    // the names the filter admits may be there, and only those.
    void converted(py::handle call) {
        std::map<std::string, py::object> given;
        const char *const order[] = {"name", "module", "filter", "source"};
        std::size_t at = 0;
        for (py::handle argument : call.attr("args")) {
            if (syntax_.is(argument, {"Starred"})) return any_name("an enum helper is handed arguments its text does not show");
            if (at < 4) given[order[at++]] = py::reinterpret_borrow<py::object>(argument);
        }
        for (py::handle keyword : call.attr("keywords")) {
            if (keyword.attr("arg").is_none()) return any_name("an enum helper is handed arguments its text does not show");
            given[py::str(keyword.attr("arg"))] = keyword.attr("value");
        }
        if (!given.count("module") || !names_own_module(syntax_, given["module"], own_name_keys_)) return;
        std::optional<py::str> name = given.count("name") ? syntax_.text(given["name"]) : std::nullopt;
        if (!name) return any_name("an enum helper binds a class under a name its text does not show");
        names_.add(*name);
        py::object source = given.count("source") ? given["source"] : py::none();
        if (source.is_none() || (syntax_.is(source, {"Constant"}) && source.attr("value").is_none()) ||
            may_be_module(source))
            return;
        std::optional<std::string> unreadable =
            given.count("filter") ? unreadable_filter(syntax_, given["filter"]) : std::optional<std::string>("none given");
        if (unreadable) return any_name("an enum helper's filter cannot be read (" + *unreadable + ")");
        filters_.push_back(given["filter"]);
    }

    // @global_enum on a class: its members become names of the module it
    // is defined in.
    bool global_enum(py::handle node) const {
        for (py::handle decorator : node.attr("decorator_list")) {
            py::handle function = syntax_.is(decorator, {"Call"}) ? decorator.attr("func") : decorator;
            if (syntax_.is_name(function, "global_enum") ||
                (syntax_.is(function, {"Attribute"}) && py::str("global_enum").equal(function.attr("attr"))))
                return true;
        }
        return false;
    }

    // The members of an enum class are the names its body binds (but
    // _sunder_ and __dunder__ ones); where the body writes its namespace
    // otherwise, any name.
    void enum_members(py::handle node) {
        std::vector<py::handle> pending;
        for (py::handle statement : node.attr("body")) pending.push_back(statement);
        while (!pending.empty()) {
            py::handle here = pending.back();
            pending.pop_back();
            if (syntax_.is(here, {"FunctionDef", "AsyncFunctionDef", "ClassDef", "Lambda", "ListComp", "SetComp",
                                  "DictComp", "GeneratorExp"}))
                continue;
            if (syntax_.is_call_of(here, "locals") || syntax_.is_call_of(here, "vars") ||
                syntax_.is_call_of(here, "exec"))
                return any_name("an enum helper writes members its text does not show into it");
            if (syntax_.is(here, {"Name"}) && syntax_.is(here.attr("ctx"), {"Store"})) {
                std::string name = py::str(here.attr("id")).cast<std::string>();
                if (!(name.size() > 1 && name.front() == '_' && name.back() == '_')) names_.add(here.attr("id"));
            }
            syntax_.children(here, [&](py::handle, py::handle child) { pending.push_back(child); });
        }
    }

    // Whether the namespace `node` (globals()) is only read where it
    // stands: looked in (globals()[x], .get(x), "x in globals()"), iterated
    // over, copied, or handed to a function that only reads it.
    bool namespace_read(py::handle node, py::handle parent) const {
        if (syntax_.is(parent, {"Compare"})) return true;
        if (syntax_.is(parent, {"For", "AsyncFor", "comprehension"})) return parent.attr("iter").ptr() == node.ptr();
        if (syntax_.is(parent, {"Call"})) return only_reads(syntax_, parent, node);
        if (!syntax_.is(parent, {"Subscript", "Attribute"}) || parent.attr("value").ptr() != node.ptr()) return false;
        if (syntax_.is(parent, {"Subscript"})) return syntax_.is(parent.attr("ctx"), {"Load"});
        return dict_method_reads(parent.attr("attr"));
    }

    bool modules_attribute(py::handle node) const {
        return syntax_.is(node, {"Attribute"}) && py::str("modules").equal(node.attr("attr"));
    }

    // sys.modules[__name__], under any name of sys.modules, the key spelt
    // as the module's name or a name that holds it. Any other key is
    // another module's entry: importers and pickling look modules up by
    // names handed to them, and taking those for the module itself would
    // leave most of the standard library unjudged.
    bool is_own_entry(py::handle subscript) const {
        py::object table = subscript.attr("value");
        if (!modules_attribute(table) && !(syntax_.is(table, {"Name"}) && modules_tables_.contains(table.attr("id"))))
            return false;
        py::object key = syntax_.key(subscript);
        return names_own_module(syntax_, key, own_name_keys_);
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
            replaced_ = true;
            return any_name(kReplaced);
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
        std::optional<py::list> holding = holding_names(parent, node);
        if (holding)
            for (py::handle name : *holding) module_names_.add(name);
        return holding.has_value();
    }

    // The names an assignment of `node` alone binds it to; nothing where
    // it is not one.
    std::optional<py::list> holding_names(py::handle parent, py::handle node) const {
        if (!syntax_.is(parent, {"Assign"}) || parent.attr("value").ptr() != node.ptr()) return std::nullopt;
        py::list names;
        for (py::handle target : parent.attr("targets")) {
            if (!syntax_.is(target, {"Name"})) return std::nullopt;
            names.append(target.attr("id"));
        }
        return names;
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
    // The names that hold the module object; those that hold its namespace
    // -> the function that gave it; those that hold sys.modules.
    py::set module_names_;
    py::dict namespace_names_;
    py::set modules_tables_;
    // The names that hold the module's own name (_modname = __name__).
    py::set own_name_keys_;
    // Every name an assignment gives a value, in the function (or class,
    // or the module) whose body binds it -> those values.
    std::map<Assigned, std::vector<py::object>> assigned_values_;
    PyObject *module_;
    bool sys_modules_seen_ = false;
    std::vector<Pending> execs_;
    std::string unshown_;
    bool replaced_ = false;
    std::vector<py::object> filters_, calls_, decorated_;
};

ReleaseNames any_name(std::string why) { return {py::none(), std::move(why), {}}; }

// Adds what the module's star imports bring to `names` (their public names
// where `public_only`), and the filters of what they bring to `filters`;
// false where one is not told.
bool add_star_imported(const TopLevel &top, const StarImport &star_import, Names &names, bool public_only,
                       std::vector<py::object> &filters) {
    for (const Binding &binding : top.bindings()) {
        if (binding.kind != Binding::Kind::StarImport) continue;
        py::object brought = star_import(binding.name, binding.level);
        if (brought.is_none()) return false;
        for (py::handle name : brought)
            if (!public_only || is_public(name)) names.add(name);
        std::vector<py::object> more = filters_of(brought);
        filters.insert(filters.end(), more.begin(), more.end());
    }
    return true;
}

// Adds the public names the helpers its calls and decorators reach write
// into the module; why they may write any name where they may.
std::optional<std::string> add_helper_writes(const Syntax &syntax, py::handle module, const ReleaseScope &scope,
                                             const FindHelper &find, Names &names) {
    Written written = helper_writes(syntax, module, scope.calls(), scope.decorated(), find);
    if (written.unshown) return written.unshown;
    for (py::handle name : written.names)
        if (is_public(name)) names.add(name);
    return std::nullopt;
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
                                 const OwnModuleShipped &shipped, const FindHelper &find) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kAnywhere, shipped);
    ReleaseScope scope(syntax, module);
    if (top.getattr_unshown()) return any_name("its __getattr__ is bound other than by a def");
    if (!scope.unshown().empty()) return any_name(scope.unshown());
    Names names;
    std::vector<py::object> filters = scope.filters();
    if (!add_star_imported(top, star_import, names, false, filters)) return any_name("");
    if (std::optional<std::string> why = add_helper_writes(syntax, module, scope, find, names)) return any_name(*why);
    if (std::optional<py::list> all = scope.all()) names.add_all(*all);
    add_bound(top, scope, names);
    for (const py::object &function : top.getattr_functions()) {
        std::optional<py::list> answered = getattr_answers(syntax, top, module, function);
        if (!answered) return any_name("its __getattr__ may answer any name");
        names.add_all(*answered);
    }
    return {names.list(), "", filters};
}

ReleaseNames star_imported_names(py::handle module, py::handle path, const StarImport &star_import,
                                 const OwnModuleShipped &shipped, const FindHelper &find) {
    Syntax syntax;
    TopLevel top(syntax, module, path, kAnywhere, shipped);
    ReleaseScope scope(syntax, module);
    if (scope.replaced()) return any_name(kReplaced);
    // With __all__, the import takes what it lists (through __getattr__
    // too); without, the public names the module binds.
    Names names;
    if (scope.all_declared()) {
        std::optional<py::list> all = scope.all();
        if (!all) return any_name("its __all__ lists names its text does not show");
        if (scope.all_always_set()) return {*all, "", {}};
        names.add_all(*all);
    }
    if (!scope.unshown().empty()) return any_name(scope.unshown());
    std::vector<py::object> filters = scope.filters();
    if (!add_star_imported(top, star_import, names, true, filters)) return any_name("");
    if (std::optional<std::string> why = add_helper_writes(syntax, module, scope, find, names)) return any_name(*why);
    add_bound(top, scope, names);
    return {names.list(), "", filters};
}

}  // namespace standins
