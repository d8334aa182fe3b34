// Whether a class's objects hand each lookup on to the module they are
// handed (module_wrapper.hpp), read from its text.
#include "standins/module_wrapper.hpp"

#include <map>
#include <unordered_set>
#include <vector>

namespace standins {

namespace {

// The methods that decide how the class's objects answer a name, what is
// set on them and what its __init__ keeps: each is read, the others only
// for the names they bind.
const char *const kSpecial[] = {"__getattr__", "__getattribute__", "__init__", "__new__", "__setattr__"};

bool is_special(const std::string &name) {
    for (const char *special : kSpecial)
        if (name == special) return true;
    return false;
}

// A text standing alone as a statement (a docstring): it binds nothing.
bool is_bare_text(const Syntax &syntax, py::handle statement) {
    return syntax.is(statement, {"Expr"}) && syntax.text(statement.attr("value")).has_value();
}

// The statements of a body but its docstring.
std::vector<py::object> body_of(const Syntax &syntax, py::handle node) {
    std::vector<py::object> body;
    for (py::handle statement : node.attr("body")) body.push_back(py::reinterpret_borrow<py::object>(statement));
    if (!body.empty() && is_bare_text(syntax, body.front())) body.erase(body.begin());
    return body;
}

// The names a statement of a class body binds, where it defs, assigns or
// annotates plain names or does nothing; nothing for any other statement.
std::optional<std::vector<std::string>> bound_in_body(const Syntax &syntax, py::handle statement) {
    if (syntax.is(statement, {"Pass"}) || is_bare_text(syntax, statement)) return std::vector<std::string>();
    if (syntax.is(statement, {"FunctionDef", "AsyncFunctionDef", "ClassDef"}))
        return std::vector<std::string>{py::str(statement.attr("name"))};
    if (!syntax.is(statement, {"Assign", "AnnAssign"})) return std::nullopt;
    std::vector<std::string> names;
    for (py::handle target : syntax.targets(statement)) {
        if (!syntax.is(target, {"Name"})) return std::nullopt;
        names.push_back(py::str(target.attr("id")));
    }
    return names;
}

// A def the class binds as it is written: a decorator may put anything in
// its place.
bool plain_def(const Syntax &syntax, py::handle binding) {
    return syntax.is(binding, {"FunctionDef"}) && py::len(binding.attr("decorator_list")) == 0;
}

// Its parameters that take a value by position, in order.
std::vector<py::object> positional(py::handle arguments) {
    std::vector<py::object> named;
    for (const char *group : {"posonlyargs", "args"})
        for (py::handle argument : arguments.attr(group)) named.push_back(argument.attr("arg"));
    return named;
}

// Its parameters, where it takes exactly `count` by position and no other.
std::optional<std::vector<py::object>> only_positional(py::handle binding, std::size_t count) {
    py::object arguments = binding.attr("args");
    std::vector<py::object> named = positional(arguments);
    if (named.size() != count || !arguments.attr("vararg").is_none() || py::len(arguments.attr("kwonlyargs")) ||
        !arguments.attr("kwarg").is_none())
        return std::nullopt;
    return named;
}

// Whether a format text's replacement fields name only what is handed to
// it, reading no attribute or item of it: "{}", "{0}", "{name!r:>10}".
bool reads_nothing(const std::string &text) {
    bool in_field = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!in_field && c == '{' && i + 1 < text.size() && text[i + 1] == '{') ++i;
        else if (!in_field && c == '{') in_field = true;
        else if (in_field && (c == '}' || c == '!' || c == ':')) in_field = false;
        else if (in_field && (c == '.' || c == '[')) return false;
    }
    return true;
}

}  // namespace

ModuleWrapper::ModuleWrapper(const Syntax &syntax, py::handle definition, py::set other, py::dict imports)
    : syntax_(syntax), other_(std::move(other)), imports_(std::move(imports)) {
    unshown_ = judged(definition);
}

// Whether `node` reads the builtin `name`: its module binds nothing under
// that name.
bool ModuleWrapper::builtin(py::handle node, const char *name) const {
    return syntax_.is_name(node, name) && !other_.contains(name) && !imports_.contains(name);
}

bool ModuleWrapper::calls_builtin(py::handle node, const char *name) const {
    return syntax_.is(node, {"Call"}) && builtin(node.attr("func"), name);
}

// Whether `node` is a name its module binds by imports alone.
bool ModuleWrapper::imported(py::handle node) const {
    return syntax_.is(node, {"Name"}) && imports_.contains(node.attr("id")) && !other_.contains(node.attr("id"));
}

// types.ModuleType (types imported so) or object: a base whose objects
// answer no public name.
bool ModuleWrapper::plain_base(py::handle base) const {
    if (builtin(base, "object")) return true;
    // import types (as any name), or from types import ModuleType.
    py::object named = py::none(), imported_as = py::make_tuple("types", 0, py::none());
    if (syntax_.is(base, {"Attribute"}) && py::str("ModuleType").equal(base.attr("attr"))) {
        named = base.attr("value");
    } else if (syntax_.is_name(base, "ModuleType")) {
        named = py::reinterpret_borrow<py::object>(base);
        imported_as = py::make_tuple("types", 0, "ModuleType");
    }
    return !named.is_none() && imported(named) && py::object(imports_[named.attr("id")]).equal(imported_as);
}

py::object ModuleWrapper::module_argument(py::handle call) const {
    py::list arguments = call.attr("args");
    for (py::handle argument : arguments)
        if (syntax_.is(argument, {"Starred"})) return py::none();
    for (py::handle keyword : call.attr("keywords"))
        if (keyword.attr("arg").is_none()) return py::none();
    if (position_ && *position_ < arguments.size()) return arguments[*position_];
    if (!positional_only_)
        for (py::handle keyword : call.attr("keywords"))
            if (py::str(parameter_).equal(keyword.attr("arg"))) return keyword.attr("value");
    return py::none();
}

std::optional<std::string> ModuleWrapper::judged(py::handle definition) {
    if (!plainly_made(definition)) return "which derives from a class the check does not read";
    // Each special method's last binding, as the class keeps it.
    std::map<std::string, py::object> special;
    for (py::handle statement : definition.attr("body")) {
        std::optional<std::vector<std::string>> names = bound_in_body(syntax_, statement);
        if (!names) return "which binds names of its own";
        for (const std::string &name : *names) {
            if (is_special(name)) special[name] = py::reinterpret_borrow<py::object>(statement);
            else if (is_public(py::str(name))) return "which binds names of its own";
        }
    }
    if (special.count("__getattribute__")) return "which overrides __getattribute__";
    if (special.count("__new__")) return "whose __new__ may give another object";
    if (!special.count("__getattr__")) return "which has no __getattr__ that hands lookups on to the module";
    std::optional<std::string> kept = kept_by_getattr(special["__getattr__"]);
    if (!kept) return "whose __getattr__ may answer names itself";
    // Its objects offer the attribute they keep the module under.
    if (is_public(py::str(*kept))) return "which keeps the module under a public name";
    if (special.count("__setattr__") && !sets_on(special["__setattr__"], *kept))
        return "whose __setattr__ may put what is set on it elsewhere";
    if (!special.count("__init__") || !keeps_only_the_module(special["__init__"], *kept, !special.count("__setattr__")))
        return "whose __init__ does more than keep the module it is handed";
    return std::nullopt;
}

// No decorator, no metaclass, and bases whose objects answer no public
// name: ModuleType (under any module's name) and object.
bool ModuleWrapper::plainly_made(py::handle definition) const {
    if (py::len(definition.attr("decorator_list")) || py::len(definition.attr("keywords"))) return false;
    for (py::handle base : definition.attr("bases"))
        if (!plain_base(base)) return false;
    return true;
}

// The attribute of self whose getattr(self.<it>, name) the __getattr__
// `binding` starts with; nothing where it may answer a name otherwise.
std::optional<std::string> ModuleWrapper::kept_by_getattr(py::handle binding) const {
    // A generator's call answers every name with a generator; a raise past
    // the getattr may refuse a name the module has.
    if (!plain_def(syntax_, binding) || syntax_.contains(binding, {"Yield", "YieldFrom", "Raise"}))
        return std::nullopt;
    std::optional<std::vector<py::object>> parameters = only_positional(binding, 2);
    if (!parameters) return std::nullopt;
    const std::vector<py::object> &named = *parameters;
    std::vector<py::object> body = body_of(syntax_, binding);
    if (body.empty()) return std::nullopt;
    py::object first = body.front(), value = py::none();
    if (syntax_.is(first, {"Return"})) value = first.attr("value");
    if (syntax_.is(first, {"Assign"}) && py::len(first.attr("targets")) == 1 &&
        syntax_.is(first.attr("targets")[py::int_(0)], {"Name"}))
        value = first.attr("value");
    if (value.is_none() || !calls_builtin(value, "getattr") || py::len(value.attr("keywords")) ||
        py::len(value.attr("args")) != 2)
        return std::nullopt;
    py::list looked_up = value.attr("args");
    if (!syntax_.is_name(looked_up[1], named[1]) || sets_any(binding) || !calls_only_outside(binding, value))
        return std::nullopt;
    return self_attribute(looked_up[0], py::str(named[0]));
}

// Whether the __getattr__ `binding` sets or deletes an attribute or item
// (self.__class__ = ..., self.__dict__["extra"] = ...): the object may
// then answer names otherwise. Keeping what it found under the name looked
// up (self.__dict__[name] = found) answers that name alike.
bool ModuleWrapper::sets_any(py::handle binding) const {
    std::vector<py::object> named = positional(binding.attr("args"));
    for (py::handle node : syntax_.walk(binding)) {
        if (!syntax_.is(node, {"Attribute", "Subscript"}) || syntax_.is(node.attr("ctx"), {"Load"})) continue;
        py::object table = node.attr("value");
        bool kept_found = syntax_.is(node, {"Subscript"}) && syntax_.is(node.attr("ctx"), {"Store"}) &&
                          syntax_.is_name(syntax_.key(node), named[1]) && syntax_.is(table, {"Attribute"}) &&
                          py::str("__dict__").equal(table.attr("attr")) &&
                          syntax_.is_name(table.attr("value"), named[0]);
        if (!kept_found) return true;
    }
    return false;
}

// Whether each call the __getattr__ `binding` makes but its `lookup` is
// one no name the module has can fail: of a builtin that answers for any
// value (isinstance, type), or for the name looked up (str(attr),
// len(attr)); of a method of a text written out whose fields read nothing
// of what they format ('{} is gone'.format); of a reading method of the
// object's own __dict__; or of a function of a module its module imports
// (warnings.warn). A method of the class or of what it looked up, or a
// function of its own module, may raise for a name the module has, and the
// check follows no call.
bool ModuleWrapper::calls_only_outside(py::handle binding, py::handle lookup) const {
    std::vector<py::object> parameters = positional(binding.attr("args"));
    std::unordered_set<std::string> local;
    for (const py::object &parameter : parameters) local.insert(py::str(parameter));
    for (py::handle node : syntax_.walk(binding))
        if (syntax_.is(node, {"Name"}) && !syntax_.is(node.attr("ctx"), {"Load"}))
            local.insert(py::str(node.attr("id")));
    for (py::handle node : syntax_.walk(binding)) {
        if (!syntax_.is(node, {"Call"}) || node.is(lookup)) continue;
        if (!harmless_builtin(node, local, parameters[1]) && !outside_method(node.attr("func"), local, parameters[0]))
            return false;
    }
    return true;
}

// A call of a builtin (not bound in the __getattr__, whose `local` names
// are given) that answers for any value, or for the name looked up
// (`name`) and constants alone: of another value it calls that value's
// own methods, which may raise.
bool ModuleWrapper::harmless_builtin(py::handle call, const std::unordered_set<std::string> &local,
                                     py::handle name) const {
    static const char *const kAnyValue[] = {"callable", "hasattr", "id", "isinstance", "issubclass", "type"};
    static const char *const kOfTheName[] = {"bool", "format", "len", "repr", "str"};
    py::object function = call.attr("func");
    if (!syntax_.is(function, {"Name"}) || local.count(py::str(function.attr("id")))) return false;
    for (const char *each : kAnyValue)
        if (builtin(function, each)) return true;
    bool of_the_name = py::len(call.attr("keywords")) == 0;
    for (py::handle argument : call.attr("args"))
        of_the_name = of_the_name && (syntax_.is_name(argument, name) || syntax_.is(argument, {"Constant"}));
    for (const char *each : kOfTheName)
        if (builtin(function, each)) return of_the_name;
    return false;
}

// A method of a text written out, whose replacement fields read no
// attribute or item ('{0.missing}'.format raises for every name); a
// reading method of the object's own __dict__ (its `self`) that cannot
// raise; or a function of a module its module imports (warnings.warn).
bool ModuleWrapper::outside_method(py::handle function, const std::unordered_set<std::string> &local,
                                   py::handle self) const {
    if (!syntax_.is(function, {"Attribute"})) return false;
    py::object owner = function.attr("value"), method = function.attr("attr");
    if (std::optional<py::str> text = syntax_.text(owner))
        return !py::str("format").equal(method) && !py::str("format_map").equal(method) ? true
                                                                                         : reads_nothing(*text);
    if (syntax_.is(owner, {"Name"})) return !local.count(py::str(owner.attr("id"))) && imported(owner);
    return syntax_.is(owner, {"Attribute"}) && py::str("__dict__").equal(owner.attr("attr")) &&
           syntax_.is_name(owner.attr("value"), self) && dict_method_reads(method) &&
           !py::str("__getitem__").equal(method);
}

// Whether the __init__ `binding` keeps one of its parameters under `kept`
// and does nothing else but call a base's __init__, that parameter read
// only for its __name__; it becomes the parameter the module is handed in.
bool ModuleWrapper::keeps_only_the_module(py::handle binding, const std::string &kept, bool plain_set) {
    if (!plain_def(syntax_, binding)) return false;
    py::object arguments = binding.attr("args");
    std::vector<py::object> named = positional(arguments);
    if (named.empty()) return false;
    py::object stored = py::none();
    for (const py::object &statement : body_of(syntax_, binding)) {
        if (base_init_called(statement)) continue;
        py::object parameter = stored_parameter(statement, py::str(named[0]), kept, plain_set);
        if (parameter.is_none() || !stored.is_none()) return false;
        stored = parameter;
    }
    if (stored.is_none()) return false;
    parameter_ = py::str(stored.attr("id"));
    std::size_t posonly = py::len(arguments.attr("posonlyargs"));
    for (std::size_t i = 1; i < named.size(); ++i)
        if (py::str(parameter_).equal(named[i])) {
            position_ = i - 1;
            positional_only_ = i < posonly;
        }
    bool keyword_only = false;
    for (py::handle argument : arguments.attr("kwonlyargs"))
        keyword_only = keyword_only || py::str(parameter_).equal(argument.attr("arg"));
    // A name that is no parameter is no module handed in.
    if (!position_ && !keyword_only) return false;
    return read_only_for_its_name(binding, stored);
}

// The parameter (its Name node) the statement keeps under `kept`:
// self.__dict__["<kept>"] = p, object.__setattr__(self, "<kept>", p), or
// self.<kept> = p where that does not go through the class's own
// __setattr__ (`plain_set`); None for any other statement.
py::object ModuleWrapper::stored_parameter(py::handle statement, const std::string &self, const std::string &kept,
                                           bool plain_set) const {
    py::object value = py::none();
    if (syntax_.is(statement, {"Assign"}) && py::len(statement.attr("targets")) == 1) {
        py::object target = statement.attr("targets")[py::int_(0)];
        if ((plain_set || !syntax_.is(target, {"Attribute"})) && self_attribute(target, self) == kept)
            value = statement.attr("value");
    } else if (syntax_.is(statement, {"Expr"}) && syntax_.is(statement.attr("value"), {"Call"})) {
        py::object call = statement.attr("value"), function = call.attr("func");
        py::list arguments = call.attr("args");
        if (syntax_.is(function, {"Attribute"}) && py::str("__setattr__").equal(function.attr("attr")) &&
            syntax_.is_name(function.attr("value"), "object") && arguments.size() == 3 &&
            py::len(call.attr("keywords")) == 0 && syntax_.is_name(arguments[0], self.c_str())) {
            std::optional<py::str> attribute = syntax_.text(arguments[1]);
            if (attribute && attribute->equal(py::str(kept))) value = arguments[2];
        }
    }
    if (value.is_none() || !syntax_.is(value, {"Name"}) || syntax_.is_name(value, self.c_str())) return py::none();
    return value;
}

// Whether the __setattr__ `binding` is def __setattr__(self, name,
// value): setattr(self.<kept>, name, value), which sets each name on the
// module, where its objects find it. Returning what setattr gives changes
// nothing: Python drops what __setattr__ returns.
bool ModuleWrapper::sets_on(py::handle binding, const std::string &kept) const {
    // Bound by an assignment, it may be any function.
    if (!plain_def(syntax_, binding)) return false;
    std::optional<std::vector<py::object>> named = only_positional(binding, 3);
    std::vector<py::object> body = body_of(syntax_, binding);
    if (!named || body.size() != 1 || !syntax_.is(body.front(), {"Expr", "Return"})) return false;
    py::object call = body.front().attr("value");
    if (!calls_builtin(call, "setattr") || py::len(call.attr("keywords")) || py::len(call.attr("args")) != 3)
        return false;
    py::list arguments = call.attr("args");
    return self_attribute(arguments[0], py::str((*named)[0])) == kept && syntax_.is_name(arguments[1], (*named)[1]) &&
           syntax_.is_name(arguments[2], (*named)[2]);
}

// super().__init__(...) or <base>.__init__(self, ...) of a plain base.
bool ModuleWrapper::base_init_called(py::handle statement) const {
    if (!syntax_.is(statement, {"Expr"}) || !syntax_.is(statement.attr("value"), {"Call"})) return false;
    py::object function = statement.attr("value").attr("func");
    if (!syntax_.is(function, {"Attribute"}) || !py::str("__init__").equal(function.attr("attr"))) return false;
    py::object owner = function.attr("value");
    return calls_builtin(owner, "super") || plain_base(owner);
}

// Whether the parameter kept is read nowhere in `function` but where it is
// stored (`stored`) and for its __name__: the module gains no name by it.
bool ModuleWrapper::read_only_for_its_name(py::handle function, py::handle stored) const {
    std::unordered_set<PyObject *> allowed{stored.ptr()};
    for (py::handle node : syntax_.walk(function))
        if (syntax_.is(node, {"Attribute"}) && py::str("__name__").equal(node.attr("attr")) &&
            syntax_.is_name(node.attr("value"), py::str(parameter_)))
            allowed.insert(node.attr("value").ptr());
    for (py::handle node : syntax_.walk(function))
        if (syntax_.is_name(node, py::str(parameter_)) && !allowed.count(node.ptr())) return false;
    return true;
}

// <attribute> of self.<attribute> or self.__dict__["<attribute>"].
std::optional<std::string> ModuleWrapper::self_attribute(py::handle node, const std::string &self) const {
    if (syntax_.is(node, {"Attribute"}) && syntax_.is_name(node.attr("value"), self.c_str()))
        return py::str(node.attr("attr")).cast<std::string>();
    if (!syntax_.is(node, {"Subscript"})) return std::nullopt;
    py::object table = node.attr("value");
    if (!syntax_.is(table, {"Attribute"}) || !py::str("__dict__").equal(table.attr("attr")) ||
        !syntax_.is_name(table.attr("value"), self.c_str()))
        return std::nullopt;
    std::optional<py::str> key = syntax_.text(syntax_.key(node));
    if (!key) return std::nullopt;
    return key->cast<std::string>();
}

}  // namespace standins
