#include "standins/getattr_answers.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace standins {

namespace {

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

// One __getattr__'s answers (getattr_answers.hpp).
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

std::optional<py::list> getattr_answers(const Syntax &syntax, const TopLevel &top, py::handle module,
                                        py::handle function) {
    Tables tables(syntax, top, module);
    GetattrAnswers answers(syntax, tables, function);
    if (answers.any()) return std::nullopt;
    return answers.names();
}

}  // namespace standins
