#include "standins/python_syntax.hpp"

#include <string>
#include <utility>

#include "support/pyops.hpp"

namespace standins {

Syntax::Syntax() : ast_(py::module_::import("ast")) {}

bool Syntax::is(py::handle node, std::initializer_list<const char *> kinds) const {
    for (const char *name : kinds) {
        py::handle kind = this->kind(name);
        if (!kind.is_none() && py::isinstance(node, kind)) return true;
    }
    return false;
}

py::handle Syntax::kind(const char *name) const {
    auto found = kinds_.find(name);
    if (found == kinds_.end()) found = kinds_.emplace(name, py::getattr(ast_, name, py::none())).first;
    return found->second;
}

bool Syntax::is_name(py::handle node, py::handle name) const {
    return is(node, {"Name"}) && name.equal(node.attr("id"));
}

bool Syntax::is_call_of(py::handle node, const char *function) const {
    return is(node, {"Call"}) && is_name(node.attr("func"), function);
}

std::optional<py::str> Syntax::text(py::handle node) const {
    if (!is(node, {"Constant"}) || !PyUnicode_Check(node.attr("value").ptr())) return std::nullopt;
    return py::str(node.attr("value"));
}

py::object Syntax::key(py::handle subscript) const {
    py::object key = subscript.attr("slice");
    return is(key, {"Index"}) ? key.attr("value") : key;
}

py::iterator Syntax::walk(py::handle tree) const { return py::iter(ast_.attr("walk")(tree)); }

bool Syntax::contains(py::handle tree, std::initializer_list<const char *> kinds) const {
    for (py::handle node : walk(tree))
        if (is(node, kinds)) return true;
    return false;
}

bool Syntax::any_contains(const py::list &statements, std::initializer_list<const char *> kinds) const {
    for (py::handle statement : statements)
        if (contains(statement, kinds)) return true;
    return false;
}

void Names::add(py::handle name) {
    if (seen_.contains(name)) return;
    seen_.add(name);
    list_.append(name);
}

void Names::add_all(py::handle names) {
    for (py::handle name : names) add(name);
}

void Names::remove(py::handle name) {
    if (!seen_.contains(name)) return;
    if (PySet_Discard(seen_.ptr(), name.ptr()) < 0) throw py::error_already_set();
    list_.attr("remove")(name);
}

bool is_public(py::handle name) { return !support::startswith(name, "_"); }

py::object bound_name(py::handle alias) {
    py::object as_name = alias.attr("asname");
    return as_name.is_none() ? alias.attr("name") : as_name;
}

std::optional<py::set> listed_texts(const Syntax &syntax, py::handle node) {
    py::object elements;
    if (syntax.is(node, {"Tuple", "List", "Set"})) {
        elements = node.attr("elts");
    } else if (syntax.is(node, {"Dict"})) {
        elements = node.attr("keys");
    } else if (syntax.is(node, {"Call"}) && py::len(node.attr("args")) == 1 && py::len(node.attr("keywords")) == 0 &&
               (syntax.is_call_of(node, "frozenset") || syntax.is_call_of(node, "set"))) {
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

std::optional<py::list> all_listed(const Syntax &syntax, py::handle value) {
    if (syntax.is(value, {"BinOp"}) && syntax.is(value.attr("op"), {"Add"})) {
        std::optional<py::list> left = all_listed(syntax, value.attr("left"));
        std::optional<py::list> right = left ? all_listed(syntax, value.attr("right")) : std::nullopt;
        if (!right) return std::nullopt;
        for (py::handle name : *right) left->append(name);
        return left;
    }
    if (!syntax.is(value, {"List", "Tuple"})) return std::nullopt;
    py::list names;
    for (py::handle element : value.attr("elts")) {
        std::optional<py::str> name = syntax.text(element);
        if (!name) return std::nullopt;
        names.append(*name);
    }
    return names;
}

std::optional<AllCall> all_call(const Syntax &syntax, py::handle node) {
    if (!syntax.is(node, {"Call"}) || !syntax.is(node.attr("func"), {"Attribute"}) ||
        !syntax.is_name(node.attr("func").attr("value"), "__all__"))
        return std::nullopt;
    std::string method = py::str(node.attr("func").attr("attr"));
    py::list arguments = node.attr("args");
    if (py::len(node.attr("keywords")) != 0) return AllCall{};
    if (method == "sort" || method == "reverse") return AllCall{py::list()};
    if (method == "extend" && arguments.size() == 1) return AllCall{all_listed(syntax, arguments[0])};
    std::size_t at = method == "append" || method == "remove" ? 0 : method == "insert" ? 1 : arguments.size();
    if (arguments.size() != at + 1) return AllCall{};
    std::optional<py::str> name = syntax.text(arguments[at]);
    if (!name) return AllCall{};
    if (method == "remove") return AllCall{py::list(), name};
    py::list added;
    added.append(*name);
    return AllCall{added};
}

namespace {

// The value on this interpreter of sys.version_info, of a constant index
// or slice of it, of sys.platform or of os.name; nothing for any other
// node.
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
    if (!syntax.is(node, {"Attribute"})) return std::nullopt;
    py::object attribute = node.attr("attr");
    if (syntax.is_name(node.attr("value"), "os") && attribute.equal(py::str("name")))
        return py::module_::import("os").attr(attribute);
    if (!syntax.is_name(node.attr("value"), "sys")) return std::nullopt;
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

// TYPE_CHECKING, plain or as an attribute (typing.TYPE_CHECKING): false
// wherever code runs.
std::optional<bool> type_checking(const Syntax &syntax, py::handle test) {
    if (syntax.is_name(test, "TYPE_CHECKING") ||
        (syntax.is(test, {"Attribute"}) && py::str("TYPE_CHECKING").equal(test.attr("attr"))))
        return false;
    return std::nullopt;
}

// sys.platform.startswith(a text), on this interpreter.
std::optional<bool> platform_starts(const Syntax &syntax, py::handle test) {
    if (!syntax.is(test, {"Call"}) || !syntax.is(test.attr("func"), {"Attribute"}) ||
        !py::str("startswith").equal(test.attr("func").attr("attr")) || py::len(test.attr("args")) != 1 ||
        py::len(test.attr("keywords")) != 0)
        return std::nullopt;
    std::optional<py::object> here = value_here(syntax, test.attr("func").attr("value"));
    std::optional<py::str> prefix = syntax.text(test.attr("args")[py::int_(0)]);
    if (!here || !prefix || !PyUnicode_Check(here->ptr())) return std::nullopt;
    return support::truthy(here->attr("startswith")(*prefix));
}

// sys.version_info, sys.platform or os.name compared with a constant, on
// this interpreter.
std::optional<bool> compared_here(const Syntax &syntax, py::handle test) {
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

// __name__ compared with "__main__" (either way round): an import never
// runs the module as the main program, so its name is never that.
std::optional<bool> run_as_main(const Syntax &syntax, py::handle test) {
    if (!syntax.is(test, {"Compare"}) || py::len(test.attr("ops")) != 1) return std::nullopt;
    py::handle left = test.attr("left"), right = test.attr("comparators")[py::int_(0)];
    auto is_main = [&](py::handle text) {
        std::optional<py::str> spelt = syntax.text(text);
        return spelt && spelt->equal(py::str("__main__"));
    };
    if (!(syntax.is_name(left, "__name__") && is_main(right)) && !(is_main(left) && syntax.is_name(right, "__name__")))
        return std::nullopt;
    py::handle op = test.attr("ops")[py::int_(0)];
    if (syntax.is(op, {"Eq"})) return false;
    if (syntax.is(op, {"NotEq"})) return true;
    return std::nullopt;
}

std::optional<bool> decided_here(const Syntax &syntax, py::handle test) {
    if (std::optional<bool> decided = type_checking(syntax, test)) return decided;
    if (std::optional<bool> decided = run_as_main(syntax, test)) return decided;
    if (std::optional<bool> decided = platform_starts(syntax, test)) return decided;
    return compared_here(syntax, test);
}

// A test of `decided` tests joined with not, and, or.
using Leaf = std::optional<bool> (*)(const Syntax &, py::handle);

std::optional<bool> holds(const Syntax &syntax, py::handle test, Leaf decided) {
    if (syntax.is(test, {"UnaryOp"}) && syntax.is(test.attr("op"), {"Not"})) {
        std::optional<bool> operand = holds(syntax, test.attr("operand"), decided);
        return operand ? std::optional<bool>(!*operand) : std::nullopt;
    }
    if (syntax.is(test, {"BoolOp"})) {
        // "and" is decided by a false value, "or" by a true one.
        bool decisive = !syntax.is(test.attr("op"), {"And"}), undecided = false;
        for (py::handle value : test.attr("values")) {
            std::optional<bool> one = holds(syntax, value, decided);
            if (one && *one == decisive) return decisive;
            undecided = undecided || !one;
        }
        return undecided ? std::nullopt : std::optional<bool>(!decisive);
    }
    return decided(syntax, test);
}

}  // namespace

std::optional<bool> holds_here(const Syntax &syntax, py::handle test) { return holds(syntax, test, decided_here); }

std::optional<bool> holds_anywhere(const Syntax &syntax, py::handle test) {
    return holds(syntax, test, type_checking);
}

}  // namespace standins
