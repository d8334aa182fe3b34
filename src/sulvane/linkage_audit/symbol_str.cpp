// SymbolStr: a text of one symbol per line, the form in which the symbol
// checks keep a library's symbols. It is a plain str subclass, so it
// compares, hashes and is stored like any text.
//
// The symbol database stores later versions of a library's list as deltas
// against its base list: a line "-name" removes a symbol, any other line
// adds one. Subtracting a delta from a list gives the list of that version.
#include "linkage_audit.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::contains;
using support::splitlines;

py::object make(const support::ClassRef &cls, py::handle text) { return cls.get()(text); }

// The line's text without the break that ends it ("" when none does).
py::object line_body(py::handle line_with_end) {
    py::list bodies = splitlines(line_with_end);
    return bodies.size() ? py::object(bodies[0]) : py::object(py::str(""));
}

// Removes every line equal to `symbol` with the break that ends it; a last
// line without a break takes the break before it instead, so the text never
// ends in a break it did not have.
py::str remove_lines(py::handle text, py::handle symbol) {
    py::list pieces = splitlines(text, true);
    py::list kept;
    bool removed_unterminated_last = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        py::object piece = pieces[i];
        if (!line_body(piece).equal(symbol)) {
            kept.append(piece);
            continue;
        }
        if (i + 1 == pieces.size() && line_body(piece).equal(piece)) removed_unterminated_last = true;
    }
    py::str joined = py::str("").attr("join")(kept);
    if (removed_unterminated_last && py::len(kept)) {
        py::object last = kept[py::len(kept) - 1];
        py::object body = line_body(last);
        Py_ssize_t cut = static_cast<Py_ssize_t>(py::len(last) - py::len(body));
        joined = py::str(joined[py::slice(0, static_cast<Py_ssize_t>(py::len(joined)) - cut, 1)]);
    }
    return joined;
}

py::object str_sub(const support::ClassRef &cls, py::object self, py::object sub_str) {
    if (support::startswith(sub_str, "-")) {
        py::object symbol = sub_str[py::slice(1, PY_SSIZE_T_MAX, 1)];
        if (!contains(splitlines(self), symbol)) return make(cls, self);
        return make(cls, remove_lines(self, symbol));
    }
    return make(cls, py::str(self) + py::str("\n") + py::str(sub_str));
}

py::object subtract(const support::ClassRef &cls, py::object self, py::object other) {
    // Not a text: the interpreter's own TypeError for the operator.
    if (!PyUnicode_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (!contains(other, "\n")) return str_sub(cls, self, other);
    py::object result = self;
    for (py::handle line : splitlines(other)) result = str_sub(cls, result, py::reinterpret_borrow<py::object>(line));
    return make(cls, result);
}

// A symbol list or a blank-separated one-line list as a set of symbols.
py::set symbol_set(py::handle text) {
    return py::set(contains(text, "\n") ? splitlines(text) : support::split(text));
}

py::tuple symbol_diff(py::object, py::object s1, py::object s2) {
    py::set first = symbol_set(s1), second = symbol_set(s2);
    py::object reduce = first.attr("difference")(second);
    py::object add = second.attr("difference")(first);
    py::list lines;
    for (py::handle symbol : reduce) lines.append(py::str("-") + py::str(symbol) + py::str("\n"));
    for (py::handle symbol : add) lines.append(py::str(symbol) + py::str("\n"));
    return py::make_tuple(support::strip(py::str("").attr("join")(lines)), py::len(reduce));
}

}  // namespace

void define_symbol_str(py::module_ &m) {
    support::ClassBuilder cls(m, "SymbolStr", py::make_tuple(py::module_::import("builtins").attr("str")));
    const support::ClassRef self_class = cls.self_class();
    cls.method(
        "__sub__", [self_class](py::object self, py::object other) { return subtract(self_class, self, other); },
        py::arg("self"), py::arg("other"));
    cls.method(
        "str_sub", [self_class](py::object self, py::object sub_str) { return str_sub(self_class, self, sub_str); },
        py::arg("self"), py::arg("sub_str"));
    cls.classmethod("symbol_diff", &symbol_diff, py::arg("cls"), py::arg("s1"), py::arg("s2"));
    cls.build();
}

}  // namespace linkage_audit
