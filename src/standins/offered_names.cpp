#include "standins/offered_names.hpp"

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

// Kinds of syntax-tree nodes, asked by the names of their ast classes.
class Syntax {
public:
    Syntax() : ast_(py::module_::import("ast")) {}

    bool is(py::handle node, std::initializer_list<const char *> kinds) const {
        for (const char *kind : kinds)
            if (py::isinstance(node, ast_.attr(kind))) return true;
        return false;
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
        return py::hasattr(ast_, "Index") && is(key, {"Index"}) ? key.attr("value") : key;
    }

    // Every node of a tree, breadth first (ast.walk): a node comes before
    // the nodes inside it.
    py::iterator walk(py::handle tree) const { return py::iter(ast_.attr("walk")(tree)); }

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

// How a top-level statement binds a name.
enum class Bound { Defined, FromImported, Imported };

// What a module's top level binds, also inside if/try/with blocks (the
// usual guarded imports and definitions): its public names in the order
// bound and how, its __all__, its __getattr__, and the value each
// top-level assignment gives a name (the tables a __getattr__ may look
// names up in).
class TopLevel {
public:
    TopLevel(const Syntax &syntax, py::handle module) : syntax_(syntax) { collect(module.attr("body")); }

    // The public names bound in one of `kinds`, each once, in the order
    // bound.
    py::list bound(std::initializer_list<Bound> kinds) const {
        Names names;
        for (const auto &[name, how] : bindings_)
            for (Bound kind : kinds)
                if (how == kind) names.add(name);
        return names.list();
    }

    // What __all__ lists; nothing where the module does not spell it, or
    // computes or changes it in a way its text does not show.
    std::optional<py::list> all() const {
        if (!all_declared_ || all_unknown_) return std::nullopt;
        return all_.list();
    }

    const std::vector<py::object> &getattr_functions() const { return getattr_functions_; }
    // __getattr__ bound other than by a plain def: assigned, imported.
    bool getattr_unshown() const { return getattr_unshown_; }

    // The value of the one top-level binding of `name` when it is an
    // assignment; nothing where it is bound otherwise or more than once.
    std::optional<py::object> only_value(py::handle name) const {
        auto found = values_.find(py::str(name).cast<std::string>());
        if (found == values_.end() || found->second.size() != 1 || found->second[0].is_none()) return std::nullopt;
        return found->second[0];
    }

private:
    void collect(py::handle body) {
        for (py::handle node : body) {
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
                assigned(node.attr("target"), node.attr("value"), false);
            } else if (syntax_.is(node, {"AugAssign"})) {
                assigned(node.attr("target"), py::none(), syntax_.is(node.attr("op"), {"Add"}), node.attr("value"));
            } else if (syntax_.is(node, {"ImportFrom"})) {
                // A future import is a directive to the compiler for this
                // file alone: the name it binds is offered to no one.
                if (py::str("__future__").equal(node.attr("module"))) continue;
                for (py::handle alias : node.attr("names")) {
                    py::object as_name = alias.attr("asname");
                    py::object name = as_name.is_none() ? alias.attr("name") : as_name;
                    if (!name.equal(py::str("*"))) bind(name, Bound::FromImported, py::none());
                }
            } else if (syntax_.is(node, {"Import"})) {
                // import a.b binds a; import a.b as c binds c.
                for (py::handle alias : node.attr("names")) {
                    py::object as_name = alias.attr("asname");
                    bind(as_name.is_none() ? alias.attr("name").attr("partition")(".")[py::int_(0)] : as_name,
                         Bound::Imported, py::none());
                }
            } else if (syntax_.is(node, {"Expr"}) && changes_all(node.attr("value"))) {
                all_unknown_ = true;
            } else if (syntax_.is(node, {"If", "Try", "With"})) {
                // In the order of the text.
                collect(node.attr("body"));
                if (py::hasattr(node, "handlers"))
                    for (py::handle handler : node.attr("handlers")) collect(handler.attr("body"));
                for (const char *block : {"orelse", "finalbody"})
                    if (py::hasattr(node, block)) collect(node.attr(block));
            }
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

    // An assignment to `target` of `value` (None where the value of this
    // very target is not at hand); `extends` for "+=", with `added` its
    // right side.
    void assigned(py::handle target, py::handle value, bool extends, py::handle added = py::none()) {
        if (syntax_.is(target, {"Tuple", "List"})) {
            for (py::handle element : target.attr("elts")) assigned(element, py::none(), false);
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
    std::vector<std::pair<py::object, Bound>> bindings_;
    Names all_;
    bool all_declared_ = false, all_unknown_ = false;
    std::vector<py::object> getattr_functions_;
    bool getattr_unshown_ = false;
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
    TopLevel top(syntax, module);
    if (std::optional<py::list> all = top.all()) return *all;
    if (package_face) return top.bound({Bound::Defined, Bound::FromImported});
    return top.bound({Bound::Defined});
}

py::object still_offered_names(py::handle module) {
    Syntax syntax;
    TopLevel top(syntax, module);
    if (top.getattr_unshown()) return py::none();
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

}  // namespace standins
