#include "standins/offered_names.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/pyops.hpp"

namespace standins {

namespace {

// Kinds of syntax-tree nodes, asked by the names of their ast classes. A
// kind this interpreter's ast lacks is no node's kind.
class Syntax {
public:
    Syntax() : ast_(py::module_::import("ast")) {}

    bool is(py::handle node, std::initializer_list<const char *> kinds) const {
        for (const char *name : kinds) {
            py::handle kind = this->kind(name);
            if (!kind.is_none() && py::isinstance(node, kind)) return true;
        }
        return false;
    }

    // The class of a kind, or None; a whole module's walk asks many times.
    py::handle kind(const char *name) const {
        auto found = kinds_.find(name);
        if (found == kinds_.end()) found = kinds_.emplace(name, py::getattr(ast_, name, py::none())).first;
        return found->second;
    }

    // Whether `node` is a use or binding of the variable `name`.
    bool is_name(py::handle node, py::handle name) const {
        return is(node, {"Name"}) && name.equal(node.attr("id"));
    }

    // The text of a string constant; nothing for any other node.
    std::optional<py::str> text(py::handle node) const {
        if (!is(node, {"Constant"}) || !PyUnicode_Check(node.attr("value").ptr())) return std::nullopt;
        return py::str(node.attr("value"));
    }

    // The key of a subscript: Python 3.8 wraps it in an Index node.
    py::object key(py::handle subscript) const {
        py::object key = subscript.attr("slice");
        return is(key, {"Index"}) ? key.attr("value") : key;
    }

    // Every node of a tree, breadth first (ast.walk): a node comes before
    // the nodes inside it.
    py::iterator walk(py::handle tree) const { return py::iter(ast_.attr("walk")(tree)); }

    // Each (field name, node) right below `node`, in the order of its
    // fields (ast.iter_child_nodes, with the field each comes from).
    template <typename Each>
    void children(py::handle node, Each each) const {
        for (py::handle field : node.attr("_fields")) {
            py::object value = py::getattr(node, field, py::none());
            if (PyList_Check(value.ptr())) {
                for (py::handle item : value)
                    if (py::isinstance(item, kind("AST"))) each(field, item);
            } else if (py::isinstance(value, kind("AST"))) {
                each(field, value);
            }
        }
    }

    bool contains(py::handle tree, std::initializer_list<const char *> kinds) const {
        for (py::handle node : walk(tree))
            if (is(node, kinds)) return true;
        return false;
    }

    bool any_contains(const py::list &statements, std::initializer_list<const char *> kinds) const {
        for (py::handle statement : statements)
            if (contains(statement, kinds)) return true;
        return false;
    }

private:
    py::module_ ast_;
    // Keyed by the text's address: a name spelt at two addresses is only
    // looked up twice.
    mutable std::unordered_map<const char *, py::object> kinds_;
};

// Names each once, in the order first added.
class Names {
public:
    void add(py::handle name) {
        if (seen_.contains(name)) return;
        seen_.add(name);
        list_.append(name);
    }
    void add_all(py::handle names) {
        for (py::handle name : names) add(name);
    }
    const py::list &list() const { return list_; }

private:
    py::list list_;
    // The names of list_: a module may list many thousands.
    py::set seen_;
};

bool is_public(py::handle name) { return !support::startswith(name, "_"); }

// Which file a reader reads: this system's, for what its interpreter binds
// here, or the release's, for anything an interpreter may bind there.
enum class Side { ThisSystem, Release };

// The value on this interpreter of sys.version_info, of a constant index
// or slice of it, or of sys.platform; nothing for any other node.
std::optional<py::object> value_here(const Syntax &syntax, py::handle node) {
    if (syntax.is(node, {"Subscript"})) {
        std::optional<py::object> whole = value_here(syntax, node.attr("value"));
        py::object key = syntax.key(node);
        if (!whole || PyUnicode_Check(whole->ptr())) return std::nullopt;
        py::object index;
        if (syntax.is(key, {"Constant"}) && PyLong_Check(key.attr("value").ptr())) {
            index = key.attr("value");
        } else if (syntax.is(key, {"Slice"})) {
            py::list bounds;
            for (const char *bound : {"lower", "upper", "step"}) {
                py::object part = key.attr(bound);
                if (!part.is_none() && !(syntax.is(part, {"Constant"}) && PyLong_Check(part.attr("value").ptr())))
                    return std::nullopt;
                bounds.append(part.is_none() ? part : part.attr("value"));
            }
            index = py::reinterpret_steal<py::object>(PySlice_New(bounds[0].ptr(), bounds[1].ptr(), bounds[2].ptr()));
        } else {
            return std::nullopt;
        }
        // sys.version_info[9] holds nothing a test could compare.
        PyObject *item = PyObject_GetItem(whole->ptr(), index.ptr());
        if (!item) PyErr_Clear();
        return item ? std::optional<py::object>(py::reinterpret_steal<py::object>(item)) : std::nullopt;
    }
    if (!syntax.is(node, {"Attribute"}) || !syntax.is_name(node.attr("value"), py::str("sys"))) return std::nullopt;
    py::object attribute = node.attr("attr");
    if (!attribute.equal(py::str("version_info")) && !attribute.equal(py::str("platform"))) return std::nullopt;
    return py::module_::import("sys").attr(attribute);
}

// A number, a text or a tuple of numbers written out; nothing for any
// other node.
std::optional<py::object> literal(const Syntax &syntax, py::handle node) {
    if (syntax.is(node, {"Constant"})) return node.attr("value");
    if (!syntax.is(node, {"Tuple"})) return std::nullopt;
    py::list items;
    for (py::handle element : node.attr("elts")) {
        if (!syntax.is(element, {"Constant"}) || !PyLong_Check(element.attr("value").ptr())) return std::nullopt;
        items.append(element.attr("value"));
    }
    return py::tuple(items);
}

// Whether a test holds on this interpreter, for the tests type checkers
// decide before the code runs: TYPE_CHECKING (false once it runs),
// sys.version_info or sys.platform compared with a constant,
// sys.platform.startswith(a text), and not, and, or of such tests; nothing
// for any other test.
std::optional<bool> holds_here(const Syntax &syntax, py::handle test) {
    if (syntax.is_name(test, py::str("TYPE_CHECKING")) ||
        (syntax.is(test, {"Attribute"}) && py::str("TYPE_CHECKING").equal(test.attr("attr"))))
        return false;
    if (syntax.is(test, {"UnaryOp"}) && syntax.is(test.attr("op"), {"Not"})) {
        std::optional<bool> operand = holds_here(syntax, test.attr("operand"));
        return operand ? std::optional<bool>(!*operand) : std::nullopt;
    }
    if (syntax.is(test, {"BoolOp"})) {
        // "and" is decided by a false value, "or" by a true one.
        bool decisive = !syntax.is(test.attr("op"), {"And"}), undecided = false;
        for (py::handle value : test.attr("values")) {
            std::optional<bool> one = holds_here(syntax, value);
            if (one && *one == decisive) return decisive;
            undecided = undecided || !one;
        }
        return undecided ? std::nullopt : std::optional<bool>(!decisive);
    }
    if (syntax.is(test, {"Call"}) && syntax.is(test.attr("func"), {"Attribute"}) &&
        py::str("startswith").equal(test.attr("func").attr("attr")) && py::len(test.attr("args")) == 1 &&
        py::len(test.attr("keywords")) == 0) {
        std::optional<py::object> here = value_here(syntax, test.attr("func").attr("value"));
        std::optional<py::str> prefix = syntax.text(test.attr("args")[py::int_(0)]);
        if (!here || !prefix || !PyUnicode_Check(here->ptr())) return std::nullopt;
        return support::truthy(here->attr("startswith")(*prefix));
    }
    if (!syntax.is(test, {"Compare"}) || py::len(test.attr("ops")) != 1) return std::nullopt;
    std::optional<py::object> here = value_here(syntax, test.attr("left"));
    std::optional<py::object> constant = literal(syntax, test.attr("comparators")[py::int_(0)]);
    if (!here || !constant) return std::nullopt;
    static const std::pair<const char *, int> orders[] = {{"Eq", Py_EQ}, {"NotEq", Py_NE}, {"Lt", Py_LT},
                                                          {"LtE", Py_LE}, {"Gt", Py_GT},   {"GtE", Py_GE}};
    py::object op = test.attr("ops")[py::int_(0)];
    for (const auto &[kind, order] : orders) {
        if (!syntax.is(op, {kind})) continue;
        int holds = PyObject_RichCompareBool(here->ptr(), constant->ptr(), order);
        // A text against a tuple: no test a type checker decides.
        if (holds < 0) PyErr_Clear();
        return holds < 0 ? std::nullopt : std::optional<bool>(holds == 1);
    }
    return std::nullopt;
}

// What the release's module binds at its top level besides by
// definitions, imports and assignments of its blocks: every name it
// stores at module scope (for, with and unpacking targets, := also inside
// comprehensions), the names its match cases capture, and the names
// declared global in any of its functions (bound where one of them runs,
// whether at import or not: a superset, safe on that side). Also whether
// it writes globals() (or hands it on) other than in its __getattr__,
// which binds only names that __getattr__ answers.
class ScopeBindings {
public:
    ScopeBindings(const Syntax &syntax, py::handle module) : syntax_(syntax) {
        const std::pair<const char *, Role> roles[] = {
            {"FunctionDef", Role::Scope},      {"AsyncFunctionDef", Role::Scope}, {"Lambda", Role::Scope},
            {"ClassDef", Role::Scope},         {"ListComp", Role::Comprehension}, {"SetComp", Role::Comprehension},
            {"DictComp", Role::Comprehension}, {"GeneratorExp", Role::Comprehension},
            {"AnnAssign", Role::Annotation},   {"Global", Role::Global},          {"Name", Role::Name},
            {"MatchAs", Role::Capture},        {"MatchStar", Role::Capture},      {"MatchMapping", Role::Capture},
            {"Call", Role::Call}};
        for (const auto &[name, role] : roles) {
            py::handle kind = syntax_.kind(name);
            if (!kind.is_none()) roles_[kind.ptr()] = role;
        }
        walk(module);
    }

    const Names &names() const { return names_; }
    bool globals_written() const { return globals_written_; }

private:
    // What a kind of node means here; a whole module is walked, so a node
    // is asked once, by its class.
    enum class Role { Other, Scope, Comprehension, Annotation, Global, Name, Capture, Call };

    // Where a node stands: at module scope, in a comprehension at module
    // scope (its := binds a module name, its for targets do not), or in
    // a function or class body.
    enum class Scope { Module, Comprehension, Inner };

    struct Pending {
        py::object node, parent;
        Scope scope;
        bool in_getattr;
    };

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
            // An annotation alone binds nothing.
            bool unbound = kind == Role::Annotation && here.node.attr("value").is_none();
            syntax_.children(here.node, [&](py::handle field, py::handle child) {
                bool body = body_.equal(field);
                if (unbound && target_.equal(field)) return;
                pending.push_back({py::reinterpret_borrow<py::object>(child), here.node,
                                   kind == Role::Scope && body ? Scope::Inner : inside,
                                   here.in_getattr || (getattr && body)});
            });
        }
    }

    void visit(const Pending &here, Role kind) {
        const py::object &node = here.node;
        if (kind == Role::Global) {
            names_.add_all(node.attr("names"));
        } else if (kind == Role::Name) {
            bool stored = syntax_.is(node.attr("ctx"), {"Store"});
            bool walrus = syntax_.is(here.parent, {"NamedExpr"});
            if (stored && (here.scope == Scope::Module || (here.scope == Scope::Comprehension && walrus)))
                names_.add(node.attr("id"));
        } else if (kind == Role::Capture) {
            py::object name = py::getattr(node, syntax_.is(node, {"MatchMapping"}) ? "rest" : "name");
            if (!name.is_none() && here.scope == Scope::Module) names_.add(name);
        } else if (kind == Role::Call && !here.in_getattr && syntax_.is_name(node.attr("func"), py::str("globals"))) {
            globals_written_ = globals_written_ || !only_read(node, here.parent);
        }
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

    const Syntax &syntax_;
    std::unordered_map<PyObject *, Role> roles_;
    const py::str body_{"body"}, target_{"target"}, getattr_{"__getattr__"};
    Names names_;
    bool globals_written_ = false;
};

// How a top-level statement binds a name.
enum class Bound { Defined, FromImported, Imported };

// What a module's top level binds, read for one side: its public names in
// the order bound and how, its __all__, its __getattr__, and the value
// each top-level assignment gives a name (the tables a __getattr__ may
// look names up in). This system's module is read in its if/try/with
// blocks, an if's by what its test decides here; the release's in every
// block of its top level, with ScopeBindings' names, and what its star
// imports bring once read_star_imports() asks.
class TopLevel {
public:
    TopLevel(const Syntax &syntax, py::handle module, Side side) : syntax_(syntax), side_(side) {
        collect(module.attr("body"));
        if (side_ == Side::ThisSystem) return;
        ScopeBindings scope(syntax_, module);
        for (py::handle name : scope.names().list())
            if (is_public(name)) bindings_.emplace_back(py::reinterpret_borrow<py::object>(name), Bound::Defined);
        globals_written_ = scope.globals_written();
    }

    // The public names bound in one of `kinds`, each once, in the order
    // bound.
    py::list bound(std::initializer_list<Bound> kinds) const {
        Names names;
        for (const auto &[name, how] : bindings_)
            for (Bound kind : kinds)
                if (how == kind) names.add(name);
        return names.list();
    }

    bool all_declared() const { return all_declared_; }

    // What __all__ lists; nothing where the module does not spell it, or
    // computes or changes it in a way its text does not show.
    std::optional<py::list> all() const {
        if (!all_declared_ || all_unknown_) return std::nullopt;
        return all_.list();
    }

    const std::vector<py::object> &getattr_functions() const { return getattr_functions_; }
    // __getattr__ bound other than by a plain def: assigned, imported.
    bool getattr_unshown() const { return getattr_unshown_; }
    // Whether the release's module binds names its text does not show
    // through globals().
    bool globals_written() const { return globals_written_; }

    // Binds what the release's star imports bring, as `star_import` tells
    // (standins/offered_names.hpp); whether it told each. Asked only where
    // those names matter, so that no import is looked for in vain.
    bool read_star_imports(py::handle star_import) {
        for (const auto &[module, level] : star_imports_) {
            py::object names = star_import.is_none() ? py::none() : star_import(module, level);
            if (names.is_none()) return false;
            for (py::handle name : names) bind(name, Bound::FromImported, py::none());
        }
        return true;
    }

    // The value of the one top-level binding of `name` when it is an
    // assignment; nothing where it is bound otherwise or more than once.
    std::optional<py::object> only_value(py::handle name) const {
        auto found = values_.find(py::str(name).cast<std::string>());
        if (found == values_.end() || found->second.size() != 1 || found->second[0].is_none()) return std::nullopt;
        return found->second[0];
    }

private:
    void collect(py::handle body) {
        for (py::handle node : body) statement(node);
    }

    void statement(py::handle node) {
        if (syntax_.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) {
            py::object name = node.attr("name");
            if (name.equal(py::str("__getattr__"))) {
                if (syntax_.is(node, {"FunctionDef"}))
                    getattr_functions_.push_back(py::reinterpret_borrow<py::object>(node));
                else
                    getattr_unshown_ = true;
            }
            bind(name, Bound::Defined, py::none());
        } else if (syntax_.is(node, {"Assign"})) {
            for (py::handle target : node.attr("targets")) assigned(target, node.attr("value"), false);
        } else if (syntax_.is(node, {"AnnAssign"})) {
            // An annotation alone ("count: int") binds nothing.
            if (!node.attr("value").is_none()) assigned(node.attr("target"), node.attr("value"), false);
        } else if (syntax_.is(node, {"AugAssign"})) {
            assigned(node.attr("target"), py::none(), syntax_.is(node.attr("op"), {"Add"}), node.attr("value"));
        } else if (syntax_.is(node, {"ImportFrom"})) {
            imported_from(node);
        } else if (syntax_.is(node, {"Import"})) {
            // import a.b binds a; import a.b as c binds c.
            for (py::handle alias : node.attr("names")) {
                py::object as_name = alias.attr("asname");
                bind(as_name.is_none() ? alias.attr("name").attr("partition")(".")[py::int_(0)] : as_name,
                     Bound::Imported, py::none());
            }
        } else if (syntax_.is(node, {"Expr"}) && changes_all(node.attr("value"))) {
            all_unknown_ = true;
        } else if (syntax_.is(node, {"Delete"}) && side_ == Side::ThisSystem) {
            // The release's side keeps a deleted name: a superset is safe
            // there.
            for (py::handle target : node.attr("targets")) deleted(target);
        } else if (syntax_.is(node, {"If"})) {
            std::optional<bool> here = side_ == Side::ThisSystem ? holds_here(syntax_, node.attr("test")) : std::nullopt;
            if (here != false) collect(node.attr("body"));
            if (here != true) collect(node.attr("orelse"));
        } else if (syntax_.is(node, {"Try", "TryStar", "With"}) ||
                   (side_ == Side::Release && syntax_.is(node, {"For", "AsyncFor", "While", "AsyncWith", "Match"}))) {
            blocks(node);
        }
    }

    // The blocks of a compound statement, in the order of the text.
    void blocks(py::handle node) {
        if (py::hasattr(node, "body")) collect(node.attr("body"));
        for (const char *clauses : {"handlers", "cases"})
            if (py::hasattr(node, clauses))
                for (py::handle clause : node.attr(clauses)) collect(clause.attr("body"));
        for (const char *block : {"orelse", "finalbody"})
            if (py::hasattr(node, block)) collect(node.attr(block));
    }

    void imported_from(py::handle node) {
        // A future import is a directive to the compiler for this file
        // alone: the name it binds is offered to no one.
        if (py::str("__future__").equal(node.attr("module"))) return;
        for (py::handle alias : node.attr("names")) {
            py::object as_name = alias.attr("asname");
            py::object name = as_name.is_none() ? alias.attr("name") : as_name;
            if (!name.equal(py::str("*")))
                bind(name, Bound::FromImported, py::none());
            else if (side_ == Side::Release)
                star_imports_.emplace_back(node.attr("module"), node.attr("level"));
        }
    }

    // __all__.extend(...) and the like: what it adds is not read.
    bool changes_all(py::handle value) const {
        if (!syntax_.is(value, {"Call"}) || !syntax_.is(value.attr("func"), {"Attribute"})) return false;
        return syntax_.is_name(value.attr("func").attr("value"), py::str("__all__"));
    }

    void bind(py::handle name, Bound how, py::handle value) {
        if (name.equal(py::str("__getattr__")) && how != Bound::Defined) getattr_unshown_ = true;
        values_[py::str(name).cast<std::string>()].push_back(py::reinterpret_borrow<py::object>(value));
        if (is_public(name)) bindings_.emplace_back(py::reinterpret_borrow<py::object>(name), how);
    }

    // "del name" (also of several, in a tuple or list): the names bound
    // before are gone, until bound again.
    void deleted(py::handle target) {
        if (syntax_.is(target, {"Tuple", "List"})) {
            for (py::handle element : target.attr("elts")) deleted(element);
            return;
        }
        if (!syntax_.is(target, {"Name"})) return;
        py::object name = target.attr("id");
        bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                       [&](const auto &binding) { return binding.first.equal(name); }),
                        bindings_.end());
    }

    // An assignment to `target` of `value` (None where the value of this
    // very target is not at hand); `extends` for "+=", with `added` its
    // right side.
    void assigned(py::handle target, py::handle value, bool extends, py::handle added = py::none()) {
        if (syntax_.is(target, {"Tuple", "List"})) {
            for (py::handle element : target.attr("elts")) assigned(element, py::none(), false);
            return;
        }
        // a, *rest = ...
        if (syntax_.is(target, {"Starred"})) {
            assigned(target.attr("value"), py::none(), false);
            return;
        }
        if (!syntax_.is(target, {"Name"})) return;
        py::object name = target.attr("id");
        if (name.equal(py::str("__all__"))) {
            listed_in_all(extends ? added : value, extends);
            return;
        }
        if (name.equal(py::str("__getattr__"))) getattr_unshown_ = true;
        bind(name, Bound::Defined, value);
    }

    void listed_in_all(py::handle value, bool extends) {
        if (!extends) {
            all_ = Names();
            all_unknown_ = false;
        }
        all_declared_ = true;
        // Only a list or tuple of plain texts says what __all__ holds.
        if (value.is_none() || !syntax_.is(value, {"List", "Tuple"})) {
            all_unknown_ = true;
            return;
        }
        for (py::handle element : value.attr("elts")) {
            std::optional<py::str> name = syntax_.text(element);
            if (!name) {
                all_unknown_ = true;
                return;
            }
            all_.add(*name);
        }
    }

    const Syntax &syntax_;
    Side side_;
    std::vector<std::pair<py::object, Bound>> bindings_;
    // The (module, level) of each star import of the release's module.
    std::vector<std::pair<py::object, py::object>> star_imports_;
    Names all_;
    bool all_declared_ = false, all_unknown_ = false;
    std::vector<py::object> getattr_functions_;
    bool getattr_unshown_ = false, globals_written_ = false;
    // Every name the top level binds (private ones too) -> the value of
    // each binding, None for one that is no plain assignment.
    std::unordered_map<std::string, std::vector<py::object>> values_;
};

// The texts a literal collection holds: a tuple, list or set of texts, the
// keys of a dictionary whose keys are all texts, and frozenset() or set()
// of such a literal; nothing for anything else.
std::optional<py::set> listed_texts(const Syntax &syntax, py::handle node) {
    py::object elements;
    if (syntax.is(node, {"Tuple", "List", "Set"})) {
        elements = node.attr("elts");
    } else if (syntax.is(node, {"Dict"})) {
        elements = node.attr("keys");
    } else if (syntax.is(node, {"Call"}) && py::len(node.attr("args")) == 1 && py::len(node.attr("keywords")) == 0 &&
               (syntax.is_name(node.attr("func"), py::str("frozenset")) ||
                syntax.is_name(node.attr("func"), py::str("set")))) {
        return listed_texts(syntax, node.attr("args")[py::int_(0)]);
    } else {
        return std::nullopt;
    }
    py::set texts;
    for (py::handle element : elements) {
        // A dictionary's "**other" has no key.
        std::optional<py::str> text = element.is_none() ? std::nullopt : syntax.text(element);
        if (!text) return std::nullopt;
        texts.add(*text);
    }
    return texts;
}

// The module's top-level tables a __getattr__ may look its argument up in:
// a name bound once, at the top level, to a literal collection of texts,
// that the module only ever looks names up in ("x in TABLE",
// "TABLE[x]", "TABLE.get(x)"). A table the module fills or changes
// anywhere may hold names its literal does not show: it is none of these.
class Tables {
public:
    Tables(const Syntax &syntax, const TopLevel &top, py::handle module)
        : syntax_(syntax), top_(top), module_(module) {}

    // The keys of the table `node` names; nothing when it names none.
    std::optional<py::set> keys(py::handle node) {
        if (!syntax_.is(node, {"Name"})) return std::nullopt;
        py::object name = node.attr("id");
        std::optional<py::object> value = top_.only_value(name);
        if (!value) return std::nullopt;
        std::optional<py::set> keys = listed_texts(syntax_, *value);
        if (!keys || !only_looked_up(name.cast<std::string>())) return std::nullopt;
        return keys;
    }

private:
    bool only_looked_up(const std::string &name) {
        if (!uses_) uses_ = read_uses();
        auto found = uses_->find(name);
        return found != uses_->end() && found->second.stores == 1 && !found->second.other;
    }

    struct Uses {
        int stores = 0;
        bool other = false;  // a use that is no look-up
    };

    // How the module uses each name: one walk over the whole module, the
    // first time a __getattr__ consults a table.
    std::unordered_map<std::string, Uses> read_uses() const {
        std::unordered_map<std::string, Uses> uses;
        std::unordered_set<PyObject *> looked_up;
        for (py::handle node : syntax_.walk(module_)) {
            if (syntax_.is(node, {"Compare"})) {
                py::list ops = node.attr("ops");
                py::list comparators = node.attr("comparators");
                for (size_t i = 0; i < ops.size(); ++i)
                    if (syntax_.is(ops[i], {"In", "NotIn"})) looked_up.insert(comparators[i].ptr());
            } else if (syntax_.is(node, {"Subscript"}) && syntax_.is(node.attr("ctx"), {"Load"})) {
                looked_up.insert(node.attr("value").ptr());
            } else if (syntax_.is(node, {"Call"}) && syntax_.is(node.attr("func"), {"Attribute"}) &&
                       py::str("get").equal(node.attr("func").attr("attr"))) {
                looked_up.insert(node.attr("func").attr("value").ptr());
            } else if (syntax_.is(node, {"Name"})) {
                Uses &use = uses[node.attr("id").cast<std::string>()];
                if (syntax_.is(node.attr("ctx"), {"Store"}))
                    ++use.stores;
                else if (!looked_up.count(node.ptr()))
                    use.other = true;
            }
        }
        return uses;
    }

    const Syntax &syntax_;
    const TopLevel &top_;
    py::handle module_;
    std::optional<std::unordered_map<std::string, Uses>> uses_;
};

// What a module-level "def __getattr__(name)" answers, read from its text:
// the names it returns for are those its text ties its argument to on the
// way to a return: compared with (name == "x", name in ("a", "b"), also
// "if name not in (...): raise" before the return) or looked up in a table
// of the module's top level. Any other way to a return (the argument handed
// to another function, an import of "." + name, getattr on something, the
// end of the function reached, which returns None) may answer any name.
class GetattrAnswers {
public:
    GetattrAnswers(const Syntax &syntax, Tables &tables, py::handle function) : syntax_(syntax), tables_(tables) {
        py::object arguments = function.attr("args");
        py::list positional;
        for (const char *kind : {"posonlyargs", "args"})
            for (py::handle argument : arguments.attr(kind)) positional.append(argument);
        // A decorator may answer for the function; a generator answers
        // every name with itself.
        if (positional.size() == 0 || py::len(function.attr("decorator_list")) ||
            syntax_.contains(function, {"Yield", "YieldFrom"})) {
            any_ = true;
            return;
        }
        argument_ = positional[0].attr("arg");
        if (!block(function.attr("body"), nullptr)) any_ = true;
    }

    bool any() const { return any_; }
    const py::list &names() const { return names_.list(); }

private:
    struct Guard {
        py::set names;
        bool positive;  // the test holds for these names, not for all others
    };

    // A test that holds exactly for the argument being one of some names,
    // or for its being none of them.
    std::optional<Guard> guard(py::handle test) {
        if (syntax_.is(test, {"BoolOp"}) && syntax_.is(test.attr("op"), {"Or"})) {
            Guard either{py::set(), true};
            for (py::handle value : test.attr("values")) {
                std::optional<Guard> one = guard(value);
                if (!one || !one->positive) return std::nullopt;
                for (py::handle name : one->names) either.names.add(name);
            }
            return either;
        }
        if (!syntax_.is(test, {"Compare"}) || py::len(test.attr("ops")) != 1) return std::nullopt;
        py::object op = test.attr("ops")[py::int_(0)];
        py::object left = test.attr("left"), right = test.attr("comparators")[py::int_(0)];
        if (syntax_.is(op, {"Eq", "NotEq"})) {
            if (!syntax_.is_name(left, argument_)) std::swap(left, right);
            std::optional<py::str> text = syntax_.text(right);
            if (!syntax_.is_name(left, argument_) || !text) return std::nullopt;
            py::set names;
            names.add(*text);
            return Guard{names, syntax_.is(op, {"Eq"})};
        }
        if (!syntax_.is(op, {"In", "NotIn"}) || !syntax_.is_name(left, argument_)) return std::nullopt;
        std::optional<py::set> names = listed_texts(syntax_, right);
        if (!names) names = tables_.keys(right);
        if (!names) return std::nullopt;
        return Guard{*names, syntax_.is(op, {"In"})};
    }

    // TABLE[name] of a table: its keys.
    std::optional<py::set> looked_up(py::handle node) {
        if (!syntax_.is(node, {"Subscript"}) || !syntax_.is_name(syntax_.key(node), argument_)) return std::nullopt;
        return tables_.keys(node.attr("value"));
    }

    // Whether every use of the argument in `tree` only compares it or looks
    // it up, as guard() and looked_up() read them (or TABLE.get(name)).
    bool only_compared(py::handle tree) {
        std::unordered_set<PyObject *> read;
        for (py::handle node : syntax_.walk(tree)) {
            if (guard(node) || looked_up(node)) {
                for (py::handle inner : syntax_.walk(node))
                    if (syntax_.is_name(inner, argument_)) read.insert(inner.ptr());
            } else if (syntax_.is(node, {"Call"}) && syntax_.is(node.attr("func"), {"Attribute"}) &&
                       py::str("get").equal(node.attr("func").attr("attr")) && py::len(node.attr("args")) &&
                       syntax_.is_name(node.attr("args")[py::int_(0)], argument_) &&
                       tables_.keys(node.attr("func").attr("value"))) {
                read.insert(node.attr("args")[py::int_(0)].ptr());
            } else if (syntax_.is_name(node, argument_) && !read.count(node.ptr())) {
                return false;
            }
        }
        return true;
    }

    bool ends(const py::list &statements) const {
        return statements.size() > 0 && syntax_.is(statements[statements.size() - 1], {"Return", "Raise"});
    }

    // Reads a block of statements, with `bound` the names the argument is
    // known to be one of there (nullptr: any name); whether every way
    // through it ends in a return or raise.
    bool block(py::list statements, const py::set *bound) {
        if (bound) {
            if (syntax_.any_contains(statements, {"Return"})) names_.add_all(*bound);
            return ends(statements);
        }
        for (size_t i = 0; i < statements.size(); ++i) {
            py::object statement = statements[i];
            if (syntax_.is(statement, {"If"})) {
                py::list body = statement.attr("body"), orelse = statement.attr("orelse");
                std::optional<Guard> test = guard(statement.attr("test"));
                if (test && test->positive) {
                    bool body_ends = block(body, &test->names);
                    bool else_ends = orelse.size() > 0 && block(orelse, nullptr);
                    if (body_ends && else_ends) return true;
                } else if (test) {
                    // "if name not in (...): raise": past it, the argument
                    // is one of those names.
                    if (block(body, nullptr)) {
                        py::list rest;
                        for (py::handle other : orelse) rest.append(other);
                        for (size_t j = i + 1; j < statements.size(); ++j) rest.append(statements[j]);
                        return block(rest, &test->names);
                    }
                    block(orelse, &test->names);
                } else {
                    if (!only_compared(statement.attr("test"))) any_ = true;
                    bool body_ends = block(body, nullptr);
                    bool else_ends = orelse.size() > 0 && block(orelse, nullptr);
                    if (body_ends && else_ends) return true;
                }
            } else if (syntax_.is(statement, {"Raise"})) {
                return true;
            } else if (syntax_.is(statement, {"Return"})) {
                std::optional<py::set> keys = looked_up(statement.attr("value"));
                if (keys)
                    names_.add_all(*keys);
                else
                    any_ = true;
                return true;
            } else if (syntax_.is(statement, {"Try"})) {
                bool body_ends = block(statement.attr("body"), nullptr);
                py::list orelse = statement.attr("orelse");
                bool handlers_end = true;
                for (py::handle handler : statement.attr("handlers")) {
                    if (!handler.attr("type").is_none() && !only_compared(handler.attr("type"))) any_ = true;
                    handlers_end = block(handler.attr("body"), nullptr) && handlers_end;
                }
                bool else_ends = orelse.size() > 0 && block(orelse, nullptr);
                block(statement.attr("finalbody"), nullptr);
                if ((body_ends || else_ends) && handlers_end) return true;
            } else {
                // A return inside a loop or with block, a use that is no
                // comparison: nothing tells which names reach the return.
                if (syntax_.contains(statement, {"Return"}) || !only_compared(statement)) any_ = true;
            }
        }
        return false;
    }

    const Syntax &syntax_;
    Tables &tables_;
    py::object argument_;
    Names names_;
    bool any_ = false;
};

}  // namespace

py::list offered_names(py::handle module, bool package_face) {
    Syntax syntax;
    TopLevel top(syntax, module, Side::ThisSystem);
    if (std::optional<py::list> all = top.all()) return *all;
    if (package_face) return top.bound({Bound::Defined, Bound::FromImported});
    return top.bound({Bound::Defined});
}

py::object still_offered_names(py::handle module, py::handle star_import) {
    Syntax syntax;
    TopLevel top(syntax, module, Side::Release);
    if (top.getattr_unshown() || top.globals_written() || !top.read_star_imports(star_import)) return py::none();
    Names names;
    if (std::optional<py::list> all = top.all()) names.add_all(*all);
    names.add_all(top.bound({Bound::Defined, Bound::FromImported, Bound::Imported}));
    Tables tables(syntax, top, module);
    for (const py::object &function : top.getattr_functions()) {
        GetattrAnswers answers(syntax, tables, function);
        if (answers.any()) return py::none();
        names.add_all(answers.names());
    }
    return names.list();
}

py::object star_imported_names(py::handle module, py::handle star_import) {
    Syntax syntax;
    TopLevel top(syntax, module, Side::Release);
    // With __all__, the import takes what it lists (through __getattr__
    // too); without, the public names the module binds.
    if (top.all_declared()) {
        std::optional<py::list> all = top.all();
        return all ? py::object(*all) : py::object(py::none());
    }
    if (top.globals_written() || !top.read_star_imports(star_import)) return py::none();
    return top.bound({Bound::Defined, Bound::FromImported, Bound::Imported});
}

}  // namespace standins
