#include "standins/python_syntax.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

py::object Syntax::captured_name(py::handle node) const {
    if (!is(node, {"MatchAs", "MatchStar", "MatchMapping"})) return py::none();
    return node.attr(is(node, {"MatchMapping"}) ? "rest" : "name");
}

py::list Syntax::targets(py::handle statement) const {
    if (is(statement, {"Assign"})) return statement.attr("targets");
    py::list targets;
    if (is(statement, {"AnnAssign"})) targets.append(statement.attr("target"));
    return targets;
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

py::object bound_root(py::handle alias) {
    py::object name = bound_name(alias);
    return alias.attr("asname").is_none() ? py::object(name.attr("partition")(".")[py::int_(0)]) : name;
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

std::optional<py::set> keyword_names(py::handle call) {
    py::set names;
    for (py::handle keyword : call.attr("keywords")) {
        if (keyword.attr("arg").is_none()) return std::nullopt;
        names.add(keyword.attr("arg"));
    }
    return names;
}

bool only_reads(const Syntax &syntax, py::handle call, py::handle argument) {
    static const char *const readers[] = {"sorted", "list",     "tuple", "set",     "frozenset", "dict",  "len",
                                          "iter",   "any",      "all",   "enumerate", "print",   "repr",  "str",
                                          "id",     "type",     "hash",  "bool",    "callable",  "getattr",
                                          "hasattr", "isinstance", "delattr", "__import__"};
    py::handle function = call.attr("func");
    bool among_arguments = false;
    for (py::handle given : call.attr("args")) among_arguments = among_arguments || given.ptr() == argument.ptr();
    if (!among_arguments || !syntax.is(function, {"Name"})) return false;
    for (const char *reader : readers)
        if (py::str(reader).equal(function.attr("id"))) return true;
    return false;
}

bool dict_method_reads(py::handle method) {
    for (const char *reading : {"get", "keys", "values", "items", "copy", "__contains__", "__getitem__", "__len__",
                                "__iter__"})
        if (py::str(reading).equal(method)) return true;
    return false;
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

namespace {

// What the call `node` of __all__'s method `method` does (all_call).
AllCall read_all_call(const Syntax &syntax, py::handle node, const std::string &method) {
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

}  // namespace

std::optional<AllCall> all_call(const Syntax &syntax, py::handle node) {
    if (!syntax.is(node, {"Call"}) || !syntax.is(node.attr("func"), {"Attribute"}) ||
        !syntax.is_name(node.attr("func").attr("value"), "__all__"))
        return std::nullopt;
    std::string method = py::str(node.attr("func").attr("attr"));
    const bool only_adds = method == "append" || method == "insert" || method == "extend" || method == "sort" ||
                           method == "reverse";
    AllCall call = read_all_call(syntax, node, method);
    call.only_adds = only_adds;
    return call;
}

bool reads_own_name(const Syntax &syntax, py::handle node) {
    if (syntax.is_name(node, "__name__")) return true;
    py::object looked_in, key;
    if (syntax.is(node, {"Subscript"})) {
        looked_in = node.attr("value");
        key = syntax.key(node);
    } else if (syntax.is(node, {"Call"}) && syntax.is(node.attr("func"), {"Attribute"}) &&
               py::str("get").equal(node.attr("func").attr("attr")) && py::len(node.attr("args")) >= 1) {
        looked_in = node.attr("func").attr("value");
        key = node.attr("args")[py::int_(0)];
    } else {
        return false;
    }
    std::optional<py::str> text = syntax.text(key);
    return text && text->equal(py::str("__name__")) &&
           (syntax.is_call_of(looked_in, "globals") || syntax.is_call_of(looked_in, "vars"));
}

py::set own_name_holders(const Syntax &syntax, py::handle module) {
    py::set holders;
    for (py::handle node : syntax.walk(module))
        if (syntax.is(node, {"Assign"}) && reads_own_name(syntax, node.attr("value")))
            for (py::handle target : node.attr("targets"))
                if (syntax.is(target, {"Name"})) holders.add(target.attr("id"));
    return holders;
}

bool names_own_module(const Syntax &syntax, py::handle node, const py::set &holders) {
    return reads_own_name(syntax, node) || (syntax.is(node, {"Name"}) && holders.contains(node.attr("id")));
}

namespace {

// Where a node starts, or (with `end`) ends, in the text.
std::pair<long, long> place(py::handle node, bool end = false) {
    return {node.attr(end ? "end_lineno" : "lineno").cast<long>(),
            node.attr(end ? "end_col_offset" : "col_offset").cast<long>()};
}

// The module os or sys, the names a test may read them under unbound.
std::optional<py::object> platform_module(py::handle name) {
    for (const char *module : {"os", "sys"})
        if (py::str(module).equal(name)) return py::module_::import(module);
    return std::nullopt;
}

// The attribute `attribute` of `owner` where it is one a test of this
// interpreter reads: os.name, sys.platform, sys.version_info.
std::optional<py::object> platform_attribute(py::handle owner, py::handle attribute) {
    if (!PyModule_Check(owner.ptr())) return std::nullopt;
    std::string module = py::str(owner.attr("__name__")), name = py::str(attribute);
    if ((module == "os" && name == "name") || (module == "sys" && (name == "platform" || name == "version_info")))
        return owner.attr(attribute);
    return std::nullopt;
}

}  // namespace

std::optional<py::object> literal(const Syntax &syntax, py::handle node) {
    if (syntax.is(node, {"Constant"})) return node.attr("value");
    if (!syntax.is(node, {"Tuple", "List", "Set"})) return std::nullopt;
    py::list items;
    for (py::handle element : node.attr("elts")) {
        if (!syntax.is(element, {"Constant"})) return std::nullopt;
        items.append(element.attr("value"));
    }
    if (syntax.is(node, {"List"})) return py::object(std::move(items));
    return syntax.is(node, {"Set"}) ? py::object(py::set(items)) : py::object(py::tuple(items));
}

namespace {

std::optional<py::object> value_here(const Syntax &syntax, py::handle node, const ModuleContext &context);

// A constant index or slice of a value of this interpreter
// (sys.version_info[:2], sys.platform[:4]).
std::optional<py::object> item_here(const Syntax &syntax, py::handle node, const ModuleContext &context) {
    std::optional<py::object> whole = value_here(syntax, node.attr("value"), context);
    py::object key = syntax.key(node);
    if (!whole || PyModule_Check(whole->ptr())) return std::nullopt;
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

// A pure text method called on a text of this interpreter
// (sys.platform.lower().startswith(("linux", "darwin"))): lower, upper,
// casefold, and startswith or endswith of a text or a tuple of texts.
std::optional<py::object> text_method_here(const Syntax &syntax, py::handle call, const ModuleContext &context) {
    py::handle function = call.attr("func");
    if (!syntax.is(function, {"Attribute"}) || py::len(call.attr("keywords")) != 0) return std::nullopt;
    std::optional<py::object> text = value_here(syntax, function.attr("value"), context);
    if (!text || !PyUnicode_Check(text->ptr())) return std::nullopt;
    std::string method = py::str(function.attr("attr"));
    py::list arguments = call.attr("args");
    if ((method == "lower" || method == "upper" || method == "casefold") && arguments.empty())
        return text->attr(method.c_str())();
    if ((method != "startswith" && method != "endswith") || arguments.size() != 1) return std::nullopt;
    std::optional<py::object> affix = literal(syntax, arguments[0]);
    if (!affix || !(PyUnicode_Check(affix->ptr()) || PyTuple_Check(affix->ptr()))) return std::nullopt;
    if (PyTuple_Check(affix->ptr()))
        for (py::handle item : *affix)
            if (!PyUnicode_Check(item.ptr())) return std::nullopt;
    return text->attr(method.c_str())(*affix);
}

// The value on this interpreter of os, sys, os.name, sys.platform,
// sys.version_info (also under the names `context` tells), a constant
// index or slice of it, a pure text method of it, or a flag `context`
// tells; nothing for any other node.
std::optional<py::object> value_here(const Syntax &syntax, py::handle node, const ModuleContext &context) {
    if (syntax.is(node, {"Name"})) {
        std::optional<py::object> held = context.value(node.attr("id"), node);
        return held ? held : platform_module(node.attr("id"));
    }
    if (syntax.is(node, {"Attribute"})) {
        std::optional<py::object> owner = value_here(syntax, node.attr("value"), context);
        return owner ? platform_attribute(*owner, node.attr("attr")) : std::nullopt;
    }
    if (syntax.is(node, {"Subscript"})) return item_here(syntax, node, context);
    if (syntax.is(node, {"Call"})) return text_method_here(syntax, node, context);
    return std::nullopt;
}

// TYPE_CHECKING, plain or as an attribute (typing.TYPE_CHECKING): false
// wherever code runs.
std::optional<bool> type_checking(const Syntax &syntax, py::handle test) {
    if (syntax.is_name(test, "TYPE_CHECKING") ||
        (syntax.is(test, {"Attribute"}) && py::str("TYPE_CHECKING").equal(test.attr("attr"))))
        return false;
    return std::nullopt;
}

// A constant (if False:, if 0:) holds as it is true on every interpreter.
std::optional<bool> constant(const Syntax &syntax, py::handle test) {
    if (!syntax.is(test, {"Constant"})) return std::nullopt;
    return support::truthy(test.attr("value"));
}

std::optional<bool> decided_anywhere(const Syntax &syntax, py::handle test) {
    if (std::optional<bool> decided = type_checking(syntax, test)) return decided;
    return constant(syntax, test);
}

// A value of this interpreter or a literal: the two sides of a
// comparison, at least one of them this interpreter's.
std::optional<py::object> side_here(const Syntax &syntax, py::handle node, const ModuleContext &context,
                                    bool *from_here) {
    std::optional<py::object> here = value_here(syntax, node, context);
    if (here && PyModule_Check(here->ptr())) return std::nullopt;
    *from_here = *from_here || here;
    return here ? here : literal(syntax, node);
}

// A value of this interpreter compared with a literal (ordered, equal,
// or a member of it), on this interpreter.
std::optional<bool> compared_here(const Syntax &syntax, py::handle test, const ModuleContext &context) {
    if (!syntax.is(test, {"Compare"}) || py::len(test.attr("ops")) != 1) return std::nullopt;
    bool from_here = false;
    std::optional<py::object> left = side_here(syntax, test.attr("left"), context, &from_here);
    std::optional<py::object> right =
        left ? side_here(syntax, test.attr("comparators")[py::int_(0)], context, &from_here) : std::nullopt;
    if (!right || !from_here) return std::nullopt;
    py::object op = test.attr("ops")[py::int_(0)];
    int holds = -2;
    if (syntax.is(op, {"In", "NotIn"})) {
        holds = PySequence_Contains(right->ptr(), left->ptr());
        if (holds >= 0 && syntax.is(op, {"NotIn"})) holds = !holds;
    }
    static const std::pair<const char *, int> orders[] = {{"Eq", Py_EQ}, {"NotEq", Py_NE}, {"Lt", Py_LT},
                                                          {"LtE", Py_LE}, {"Gt", Py_GT},   {"GtE", Py_GE}};
    for (const auto &[kind, order] : orders)
        if (syntax.is(op, {kind})) holds = PyObject_RichCompareBool(left->ptr(), right->ptr(), order);
    // A text against a tuple of numbers: no test a type checker decides.
    if (holds == -1) PyErr_Clear();
    return holds < 0 ? std::nullopt : std::optional<bool>(holds == 1);
}

// A value of this interpreter read as a truth (sys.platform.startswith
// ("linux"), a flag).
std::optional<bool> true_here(const Syntax &syntax, py::handle test, const ModuleContext &context) {
    std::optional<py::object> here = value_here(syntax, test, context);
    if (!here || PyModule_Check(here->ptr())) return std::nullopt;
    return support::truthy(*here);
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

}  // namespace

std::optional<bool> holds(const Syntax &syntax, py::handle test, const Leaf &decided) {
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

std::optional<bool> holds_here(const Syntax &syntax, py::handle test, const ModuleContext &context) {
    return holds(syntax, test, [&context](const Syntax &syntax, py::handle test) -> std::optional<bool> {
        if (std::optional<bool> decided = decided_anywhere(syntax, test)) return decided;
        if (std::optional<bool> decided = run_as_main(syntax, test)) return decided;
        if (std::optional<bool> decided = compared_here(syntax, test, context)) return decided;
        return true_here(syntax, test, context);
    });
}

std::optional<bool> holds_anywhere(const Syntax &syntax, py::handle test) {
    return holds(syntax, test, decided_anywhere);
}

std::optional<py::object> ModuleContext::value(py::handle name, py::handle where) const {
    auto found = held_.find(py::str(name).cast<std::string>());
    if (found == held_.end() || !found->second.told || place(where) < found->second.from ||
        place(where) > found->second.until)
        return std::nullopt;
    return found->second.value;
}

// Reads a module's top level in the order of the text, as ModuleContext
// says, for what its names hold.
class ContextReader {
public:
    ContextReader(const Syntax &syntax, ModuleContext &context, py::handle module, const ImportsRun &imports);
    void read(py::handle body) { statements(body, Run::Surely); }

private:
    // Whether a block runs on every run here that reaches its statement.
    enum class Run { Surely, Maybe, Never };

    void statements(py::handle body, Run run) {
        for (py::handle node : body) statement(node, run);
    }
    void statement(py::handle node, Run run);
    void parts(py::handle node, Run run);
    void imported(py::handle node, Run run);
    void rebound(py::handle node, const std::function<bool(const std::string &name)> &may_rebind);
    void assigned(py::handle node, py::handle targets, Run run);
    // Every name `node` binds, none told.
    void unknown(py::handle node, Run run);
    void bound_names(py::handle node, std::vector<py::object> &names) const;
    void record(py::handle name, std::optional<py::object> value, py::handle node, Run run);
    bool reaches_modules(py::handle value, const py::set &holders) const;
    bool imports_itself(py::handle node) const;
    bool writes_through(py::handle node, const py::set &holders) const;
    void only_read(py::handle node, std::unordered_set<PyObject *> &read_only) const;
    bool runs_in_namespace(py::handle node) const;

    const Syntax &syntax_;
    ModuleContext &context_;
    const ImportsRun &imports_;
    const py::set own_name_holders_;
    py::set declared_;
    bool namespace_written_ = false;
};

ContextReader::ContextReader(const Syntax &syntax, ModuleContext &context, py::handle module,
                             const ImportsRun &imports)
    : syntax_(syntax), context_(context), imports_(imports), own_name_holders_(own_name_holders(syntax, module)) {
    // The names that hold an entry of sys.modules, or sys.modules itself.
    py::set holders;
    for (py::handle node : syntax.walk(module)) {
        if (syntax.is(node, {"Assign"}) && reaches_modules(node.attr("value"), holders))
            for (py::handle target : node.attr("targets"))
                if (syntax.is(target, {"Name"})) holders.add(target.attr("id"));
        if (syntax.is(node, {"alias"}) && py::str("modules").equal(node.attr("name")))
            holders.add(bound_root(node));
    }
    // The namespace read where it stands (ast.walk meets a node before
    // the nodes inside it).
    std::unordered_set<PyObject *> read_only;
    for (py::handle node : syntax.walk(module)) {
        if (syntax.is(node, {"Global", "Nonlocal"}))
            for (py::handle name : node.attr("names")) declared_.add(name);
        only_read(node, read_only);
        for (const char *writer : {"globals", "vars", "locals"})
            namespace_written_ =
                namespace_written_ || (syntax.is_call_of(node, writer) && !read_only.count(node.ptr()));
        namespace_written_ = namespace_written_ || runs_in_namespace(node) || writes_through(node, holders);
    }
}

// Whether `node` is an exec or eval that may run in the module's
// namespace: given none, or globals(), vars() or locals(); one given a
// namespace held in a name runs in that.
bool ContextReader::runs_in_namespace(py::handle node) const {
    if (!syntax_.is_call_of(node, "exec") && !syntax_.is_call_of(node, "eval")) return false;
    py::list arguments = node.attr("args");
    if (arguments.size() < 2) return true;
    py::handle given = arguments[1];
    return !syntax_.is(given, {"Name", "Dict", "DictComp"});
}

// Adds to `read_only` the nodes right inside `node` that it only reads:
// the arguments of __import__ and of readers like sorted() and len(),
// what a comparison or `in` tests, what a subscript or .get() looks in.
void ContextReader::only_read(py::handle node, std::unordered_set<PyObject *> &read_only) const {
    static const char *const readers[] = {"__import__", "sorted", "len", "list", "dict", "set", "tuple", "iter"};
    if (syntax_.is(node, {"Call"}) && syntax_.is(node.attr("func"), {"Name"})) {
        for (const char *reader : readers)
            if (syntax_.is_name(node.attr("func"), reader))
                for (py::handle argument : node.attr("args")) read_only.insert(argument.ptr());
    } else if (syntax_.is(node, {"Compare"})) {
        read_only.insert(node.attr("left").ptr());
        for (py::handle compared : node.attr("comparators")) read_only.insert(compared.ptr());
    } else if (syntax_.is(node, {"Subscript"}) && syntax_.is(node.attr("ctx"), {"Load"})) {
        read_only.insert(node.attr("value").ptr());
    } else if (syntax_.is(node, {"Attribute"})) {
        for (const char *reading : {"get", "keys", "values", "items", "copy", "__contains__"})
            if (py::str(reading).equal(node.attr("attr"))) read_only.insert(node.attr("value").ptr());
    }
}

bool ContextReader::reaches_modules(py::handle value, const py::set &holders) const {
    for (py::handle part : syntax_.walk(value))
        if ((syntax_.is(part, {"Attribute"}) && py::str("modules").equal(part.attr("attr"))) ||
            (syntax_.is(part, {"Name"}) && holders.contains(part.attr("id"))) || imports_itself(part))
            return true;
    return false;
}

// Whether `node` imports the module's own name, which gives the module
// itself: importlib.import_module(__name__), under any spelling of
// import_module, or __import__(__name__).
bool ContextReader::imports_itself(py::handle node) const {
    if (!syntax_.is(node, {"Call"}) || py::len(node.attr("args")) == 0) return false;
    py::handle function = node.attr("func");
    const bool importer = syntax_.is_name(function, "import_module") || syntax_.is_name(function, "__import__") ||
                          (syntax_.is(function, {"Attribute"}) && py::str("import_module").equal(function.attr("attr")));
    return importer && names_own_module(syntax_, node.attr("args")[py::int_(0)], own_name_holders_);
}

// Whether `node` may set a name of a module through sys.modules: an
// attribute set or deleted on what it reaches, setattr or delattr handed
// it, any module's __dict__. Only reading the module's entry (getattr,
// an attribute read) sets nothing.
bool ContextReader::writes_through(py::handle node, const py::set &holders) const {
    if (syntax_.is(node, {"Attribute"}))
        return py::str("__dict__").equal(node.attr("attr")) ||
               (!syntax_.is(node.attr("ctx"), {"Load"}) && reaches_modules(node.attr("value"), holders));
    if (!syntax_.is_call_of(node, "setattr") && !syntax_.is_call_of(node, "delattr")) return false;
    py::list arguments = node.attr("args");
    return arguments.size() == 0 || reaches_modules(arguments[0], holders);
}

void ContextReader::statement(py::handle node, Run run) {
    if (run == Run::Never) return;
    if (syntax_.is(node, {"If"})) {
        unknown(node.attr("test"), run);
        std::optional<bool> runs = holds_here(syntax_, node.attr("test"), context_);
        statements(node.attr("body"), runs == false ? Run::Never : runs == true ? run : Run::Maybe);
        statements(node.attr("orelse"), runs == true ? Run::Never : runs == false ? run : Run::Maybe);
    } else if (syntax_.is(node, {"Import", "ImportFrom"})) {
        imported(node, run);
    } else if (syntax_.is(node, {"Assign"})) {
        assigned(node, node.attr("targets"), run);
    } else if (syntax_.is(node, {"AnnAssign"})) {
        assigned(node, py::make_tuple(node.attr("target")), run);
    } else if (syntax_.is(node, {"With", "AsyncWith"})) {
        // Where its context fails to enter, no statement after it runs.
        parts(node, run);
    } else if (syntax_.is(node, {"For", "AsyncFor", "While", "Try", "TryStar", "Match"})) {
        parts(node, Run::Maybe);
    } else {
        unknown(node, run);
    }
}

// The parts of a compound statement: its statements read as such, the
// rest for what they bind.
void ContextReader::parts(py::handle node, Run run) {
    syntax_.children(node, [&](py::handle, py::handle child) {
        if (syntax_.is(child, {"stmt"})) {
            statement(child, run);
        } else if (syntax_.is(child, {"excepthandler", "match_case"})) {
            // "except E as name" binds the name, and deletes it after.
            if (syntax_.is(child, {"excepthandler"}) && !child.attr("name").is_none())
                record(child.attr("name"), std::nullopt, child, run);
            parts(child, run);
        } else {
            unknown(child, run);
        }
    });
}

// import os as _os, from sys import platform: the module or attribute a
// test reads; any other import binds a name told nothing, a star import
// may rebind every name bound before it that it brings, and a face's
// own module any name.
void ContextReader::imported(py::handle node, Run run) {
    const bool from = syntax_.is(node, {"ImportFrom"});
    if (imports_.own_module && imports_.own_module(node))
        rebound(node, [](const std::string &) { return true; });
    std::optional<py::object> source;
    if (from && (node.attr("level").is_none() || node.attr("level").cast<int>() == 0) &&
        !node.attr("module").is_none())
        source = platform_module(node.attr("module"));
    for (py::handle alias : node.attr("names")) {
        py::object name = alias.attr("name");
        // A star import brings public names, private ones only where
        // __all__ lists them; a module's os or sys is the module itself.
        if (from && name.equal(py::str("*"))) {
            // Followed only where a private flag is held: few modules have
            // one, and the star imports of a module with __all__ are
            // followed for nothing else.
            std::optional<py::object> brought;
            rebound(node, [&](const std::string &held_name) {
                if (held_name.rfind('_', 0) != 0) return true;
                const int level = node.attr("level").is_none() ? 0 : node.attr("level").cast<int>();
                if (!brought)
                    brought = imports_.star_import ? imports_.star_import(node.attr("module"), level) : py::none();
                return brought->is_none() || brought->contains(py::str(held_name));
            });
            continue;
        }
        py::object root = name.attr("partition")(".")[py::int_(0)];
        std::optional<py::object> value;
        if (from)
            value = source ? platform_attribute(*source, name) : std::nullopt;
        else if (alias.attr("asname").is_none() || root.equal(name))
            value = platform_module(root);
        record(bound_root(alias), value, node, run);
    }
}

// Every told name but os and sys that the import `node` `may_rebind`
// holds what the import left it with from there on.
void ContextReader::rebound(py::handle node, const std::function<bool(const std::string &name)> &may_rebind) {
    for (auto &[held_name, held] : context_.held_)
        if (held.told && !PyModule_Check(held.value.ptr()) && may_rebind(held_name))
            held.until = std::min(held.until, place(node));
}

// A flag: a name given a constant (a = b = False); any other assignment
// binds names told nothing.
void ContextReader::assigned(py::handle node, py::handle targets, Run run) {
    py::object value = node.attr("value");
    bool flags = !namespace_written_ && !value.is_none() && syntax_.is(value, {"Constant"});
    for (py::handle target : targets) flags = flags && syntax_.is(target, {"Name"});
    if (!flags) return unknown(node, run);
    for (py::handle target : targets) record(target.attr("id"), value.attr("value"), node, run);
}

void ContextReader::unknown(py::handle node, Run run) {
    std::vector<py::object> names;
    bound_names(node, names);
    for (const py::object &name : names) record(name, std::nullopt, node, run);
}

// The names `node` binds in the module's namespace: a function's or
// class's own names are its own.
void ContextReader::bound_names(py::handle node, std::vector<py::object> &names) const {
    if (syntax_.is(node, {"Name"}) && !syntax_.is(node.attr("ctx"), {"Load"})) names.push_back(node.attr("id"));
    if (syntax_.is(node, {"alias"}) && !py::str("*").equal(node.attr("name")))
        names.push_back(bound_root(node));
    for (const char *field : {"name", "rest"}) {
        py::object name = py::getattr(node, field, py::none());
        if (PyUnicode_Check(name.ptr()) && !syntax_.is(node, {"alias"})) names.push_back(name);
    }
    const bool scope = syntax_.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef", "Lambda"});
    syntax_.children(node, [&](py::handle field, py::handle child) {
        if (!(scope && py::str("body").equal(field))) bound_names(child, names);
    });
}

void ContextReader::record(py::handle name, std::optional<py::object> value, py::handle node, Run run) {
    if (declared_.contains(name)) return;
    if (run != Run::Surely) value = std::nullopt;
    auto [found, fresh] = context_.held_.try_emplace(py::str(name).cast<std::string>());
    ModuleContext::Held &held = found->second;
    if (fresh) {
        // Only a told value is read by where it starts; a name bound in a
        // part of a statement without a place in the text (a with's item)
        // is told nothing.
        held = {value.value_or(py::none()), value ? place(node, true) : std::pair<long, long>(), value.has_value()};
        return;
    }
    held.told = held.told && value && Py_TYPE(value->ptr()) == Py_TYPE(held.value.ptr()) && value->equal(held.value);
}

ModuleContext::ModuleContext(const Syntax &syntax, py::handle module, const ImportsRun &imports) {
    ContextReader(syntax, *this, module, imports).read(module.attr("body"));
}

}  // namespace standins
