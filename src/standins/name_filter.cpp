// An enum helper's filter, decided by reading its lambda: the release's
// code never runs here, so each test is done on the name with this
// interpreter's own text methods, and only the tests a text's own methods
// answer are read.
#include "standins/name_filter.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"

namespace standins {

namespace {

// The text methods a filter may call on the name (or on a text made from
// it), with how many arguments: each answers from the text alone.
const std::pair<const char *, std::size_t> kTextMethods[] = {
    {"startswith", 1}, {"endswith", 1},    {"isupper", 0},    {"islower", 0},   {"isalpha", 0},
    {"isalnum", 0},    {"isdigit", 0},     {"isdecimal", 0},  {"isnumeric", 0}, {"isidentifier", 0},
    {"isascii", 0},    {"istitle", 0},     {"isspace", 0},    {"lower", 0},     {"upper", 0},
    {"casefold", 0},   {"strip", 0},       {"lstrip", 0},     {"rstrip", 0}};

const char *const kComparisons[] = {"Eq", "NotEq", "In", "NotIn"};

// Reads a filter's body for one name (`name` None: only whether every part
// of it can be read).
class FilterReader {
public:
    FilterReader(const Syntax &syntax, py::handle parameter, py::object name)
        : syntax_(syntax), parameter_(parameter), name_(std::move(name)) {}

    // Whether the test holds for the name; nothing where it is not told.
    std::optional<bool> test(py::handle node) const {
        return holds(syntax_, node, [this](const Syntax &, py::handle leaf) { return leaf_test(leaf); });
    }

    // Whether every part of the test can be read, whichever way and, or
    // and not would go for a name.
    bool readable(py::handle node) const {
        if (syntax_.is(node, {"UnaryOp"}) && syntax_.is(node.attr("op"), {"Not"})) return readable(node.attr("operand"));
        if (syntax_.is(node, {"BoolOp"})) {
            for (py::handle value : node.attr("values"))
                if (!readable(value)) return false;
            return true;
        }
        if (syntax_.is(node, {"Compare"})) {
            for (py::handle op : node.attr("ops"))
                if (!comparison(op)) return false;
            if (!readable_value(node.attr("left"))) return false;
            for (py::handle right : node.attr("comparators"))
                if (!readable_value(right)) return false;
            return true;
        }
        return readable_value(node);
    }

private:
    bool comparison(py::handle op) const {
        for (const char *kind : kComparisons)
            if (syntax_.is(op, {kind})) return true;
        return false;
    }

    bool readable_value(py::handle node) const {
        if (syntax_.is_name(node, parameter_)) return true;
        if (literal(syntax_, node)) return true;
        if (syntax_.is(node, {"Subscript"})) return readable_value(node.attr("value")) && index(node).has_value();
        if (!syntax_.is(node, {"Call"}) || !syntax_.is(node.attr("func"), {"Attribute"}) ||
            py::len(node.attr("keywords")) != 0)
            return false;
        py::list arguments = node.attr("args");
        for (py::handle argument : arguments)
            if (!literal(syntax_, argument)) return false;
        std::string method = py::str(node.attr("func").attr("attr"));
        for (const auto &[known, count] : kTextMethods)
            if (method == known && arguments.size() == count) return readable_value(node.attr("func").attr("value"));
        return false;
    }

    std::optional<bool> leaf_test(py::handle leaf) const {
        if (syntax_.is(leaf, {"Compare"})) return compared(leaf);
        std::optional<py::object> value = value_of(leaf);
        if (!value) return std::nullopt;
        return support::truthy(*value);
    }

    // a == b != c: each pair compared, all of them holding.
    std::optional<bool> compared(py::handle node) const {
        std::optional<py::object> left = value_of(node.attr("left"));
        py::list ops = node.attr("ops"), rights = node.attr("comparators");
        for (std::size_t i = 0; i < ops.size(); ++i) {
            std::optional<py::object> right = value_of(rights[i]);
            if (!left || !right) return std::nullopt;
            int holds = -1;
            if (syntax_.is(ops[i], {"Eq"})) holds = PyObject_RichCompareBool(left->ptr(), right->ptr(), Py_EQ);
            if (syntax_.is(ops[i], {"NotEq"})) holds = PyObject_RichCompareBool(left->ptr(), right->ptr(), Py_NE);
            if (syntax_.is(ops[i], {"In", "NotIn"})) {
                holds = PySequence_Contains(right->ptr(), left->ptr());
                if (holds >= 0 && syntax_.is(ops[i], {"NotIn"})) holds = !holds;
            }
            if (holds < 0) {
                PyErr_Clear();
                return std::nullopt;
            }
            if (!holds) return false;
            left = right;
        }
        return true;
    }

    // The value of a part of the test for the name; nothing where a method
    // fails for it (an index past its end) or it is no part read.
    std::optional<py::object> value_of(py::handle node) const {
        if (syntax_.is_name(node, parameter_)) return name_;
        if (std::optional<py::object> constant = literal(syntax_, node)) return constant;
        if (!readable_value(node)) return std::nullopt;
        py::handle inner = syntax_.is(node, {"Subscript"}) ? node.attr("value") : node.attr("func").attr("value");
        std::optional<py::object> text = value_of(inner);
        if (!text || !PyUnicode_Check(text->ptr())) return std::nullopt;
        PyObject *result;
        if (syntax_.is(node, {"Subscript"})) {
            result = PyObject_GetItem(text->ptr(), index(node)->ptr());
        } else {
            py::tuple arguments(py::len(node.attr("args")));
            std::size_t at = 0;
            for (py::handle argument : node.attr("args")) arguments[at++] = *literal(syntax_, argument);
            py::object method = text->attr(node.attr("func").attr("attr"));
            result = PyObject_Call(method.ptr(), arguments.ptr(), nullptr);
        }
        if (!result) {
            // startswith handed a number, an index past the end: the
            // release's own run would fail there, and nothing is told.
            PyErr_Clear();
            return std::nullopt;
        }
        return py::reinterpret_steal<py::object>(result);
    }

    // A constant index or slice.
    std::optional<py::object> index(py::handle subscript) const {
        py::object key = syntax_.key(subscript);
        if (syntax_.is(key, {"Constant"}) && PyLong_Check(key.attr("value").ptr())) return key.attr("value");
        if (!syntax_.is(key, {"Slice"})) return std::nullopt;
        py::object bounds[3];
        const char *fields[] = {"lower", "upper", "step"};
        for (int i = 0; i < 3; ++i) {
            py::object part = key.attr(fields[i]);
            if (!part.is_none() && !(syntax_.is(part, {"Constant"}) && PyLong_Check(part.attr("value").ptr())))
                return std::nullopt;
            bounds[i] = part.is_none() ? part : part.attr("value");
        }
        return py::reinterpret_steal<py::object>(PySlice_New(bounds[0].ptr(), bounds[1].ptr(), bounds[2].ptr()));
    }

    const Syntax &syntax_;
    py::handle parameter_;
    py::object name_;
};

// The one parameter of a filter's lambda, or None.
py::object parameter(const Syntax &syntax, py::handle node) {
    if (!syntax.is(node, {"Lambda"})) return py::none();
    py::object arguments = node.attr("args");
    py::list positional = arguments.attr("args");
    if (py::len(arguments.attr("posonlyargs")) != 0 || positional.size() != 1 || !arguments.attr("vararg").is_none() ||
        py::len(arguments.attr("kwonlyargs")) != 0 || !arguments.attr("kwarg").is_none())
        return py::none();
    return positional[0].attr("arg");
}

// Whether `name` is listed or a filter admits it.
bool may_offer(py::object self, py::object name) {
    if (PySequence_Contains(self.ptr(), name.ptr()) == 1) return true;
    Syntax syntax;
    for (const py::object &filter : filters_of(self))
        if (filter_admits(syntax, filter, name)) return true;
    return false;
}

// Names and filters joined: what "names + more" gives the driver keeps the
// filters of either.
py::object joined(py::handle first, py::handle second) {
    py::list names;
    for (py::handle name : first) names.append(name);
    for (py::handle name : second) names.append(name);
    std::vector<py::object> filters = filters_of(first), more = filters_of(second);
    filters.insert(filters.end(), more.begin(), more.end());
    return names_with_filters(names, filters);
}

}  // namespace

std::optional<std::string> unreadable_filter(const Syntax &syntax, py::handle node) {
    py::object name = parameter(syntax, node);
    if (name.is_none()) return "it is no lambda of one name";
    if (!FilterReader(syntax, name, py::none()).readable(node.attr("body")))
        return "its lambda tests more than the name's text";
    return std::nullopt;
}

bool filter_admits(const Syntax &syntax, py::handle filter, py::handle name) {
    std::optional<bool> admitted =
        FilterReader(syntax, parameter(syntax, filter), py::reinterpret_borrow<py::object>(name))
            .test(filter.attr("body"));
    return admitted != false;
}

py::object names_with_filters(const py::list &names, const std::vector<py::object> &filters) {
    if (filters.empty()) return names;
    py::object result = support::global("FilteredNames")(names);
    py::list kept;
    for (const py::object &filter : filters) kept.append(filter);
    result.attr("filters") = kept;
    return result;
}

std::vector<py::object> filters_of(py::handle names) {
    std::vector<py::object> filters;
    py::object kept = py::getattr(names, "filters", py::none());
    if (!kept.is_none())
        for (py::handle filter : kept) filters.push_back(py::reinterpret_borrow<py::object>(filter));
    return filters;
}

void define_filtered_names(py::module_ &m) {
    support::ClassBuilder cls(m, "FilteredNames", py::make_tuple(py::module_::import("builtins").attr("list")),
                              "The names a file of the release offers, a list, and the filters of its enum\n"
                              "helpers (the lambdas of _convert_, as read): the names a filter admits may be\n"
                              "there too, which its text does not tell.");
    cls.method("may_offer", &may_offer, py::arg("self"), py::arg("name"),
               py::doc("Whether the file may offer `name`: listed, or admitted by a filter."));
    cls.method("__add__", &joined, py::arg("self"), py::arg("other"));
    cls.method(
        "__radd__", [](py::object self, py::object other) { return joined(other, self); }, py::arg("self"),
        py::arg("other"));
    cls.build();
}

}  // namespace standins
