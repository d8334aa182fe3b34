// Writes into a module by code outside its top level (helper_writes.hpp),
// read with what each name of that code may hold where it is used.
#include "standins/helper_writes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "standins/module_wrapper.hpp"
#include "support/pyops.hpp"

namespace standins {

namespace {

// The names code must spell to take a module by its entry in sys.modules
// or by its name, and with those, the names a helper's code must spell to
// reach its caller's namespace: Reach reads no other way in.
const std::vector<const char *> kEntryMarkers{"modules", "import_module"};
const std::vector<const char *> kMarkers{"modules", "import_module", "f_globals", "f_locals"};

// The way in a name imported from `module` holds: "modules" for
// sys.modules, the function's own name for the functions Reach reads
// calls of; nothing for any other.
std::optional<std::string> way_in(py::handle module, py::handle name) {
    static const std::pair<const char *, const char *> ways[] = {
        {"sys", "modules"}, {"sys", "_getframe"}, {"inspect", "currentframe"}, {"importlib", "import_module"}};
    for (const auto &[from, way] : ways)
        if (py::str(from).equal(module) && py::str(way).equal(name)) return std::string(way);
    return std::nullopt;
}

// The enum helpers the release's reader reads by their own rule
// (offered_by_release.cpp): their members, not any name.
const char *const kEnumHelpers[] = {"global_enum", "_convert_", "_convert"};

// What an expression of the code read may hold, as far as the module's
// namespace goes.
struct Held {
    enum class Kind {
        Unknown,
        Constant,      // value
        Object,        // a class or function of the module, named value
        OwnName,       // the module's dotted name
        OwnModule,     // a module object: the one the helper reaches (value
                       // None), or sys.modules' entry under the key value
        OwnNamespace,  // its globals, likewise
        Frame,         // a frame, `depth` calls out from the code's own
        Modules,       // sys.modules
        Function,      // sys._getframe, inspect.currentframe or
                       // importlib.import_module, by its own name value
    };
    Kind kind;
    py::object value = py::none();
    int depth = 0;
};
using Holds = std::vector<Held>;

// More values than this for one expression are not told apart.
constexpr std::size_t kMostValues = 64;

Holds unknown() { return {{Held::Kind::Unknown}}; }

bool holds_kind(const Holds &holds, Held::Kind kind) {
    for (const Held &held : holds)
        if (held.kind == kind) return true;
    return false;
}

// Whether a value is surely false, or surely true; nothing where it is
// not told.
std::optional<bool> truth(const Held &held) {
    if (held.kind == Held::Kind::Unknown) return std::nullopt;
    if (held.kind == Held::Kind::Constant) return support::truthy(held.value);
    return true;
}

// One binding of a name in a scope: the value it is given (None where its
// text does not show one), where the statement ends, and whether it may
// not run (it stands in a block, a loop or an expression).
struct Bound {
    py::object value;
    std::pair<long, long> end;
    bool conditional;
};

std::pair<long, long> start_of(py::handle node) {
    return {node.attr("lineno").cast<long>(), node.attr("col_offset").cast<long>()};
}

std::pair<long, long> end_of(py::handle node) {
    return {node.attr("end_lineno").cast<long>(), node.attr("end_col_offset").cast<long>()};
}

// The names of a function's or lambda's parameters, every kind.
std::vector<py::object> parameter_names(py::handle function) {
    std::vector<py::object> names;
    py::object arguments = function.attr("args");
    for (const char *group : {"posonlyargs", "args", "kwonlyargs"})
        for (py::handle argument : arguments.attr(group)) names.push_back(argument.attr("arg"));
    for (const char *single : {"vararg", "kwarg"})
        if (!arguments.attr(single).is_none()) names.push_back(arguments.attr(single).attr("arg"));
    return names;
}

// The last name of a call's function: f of f(...) and of a.b.f(...).
std::string called_name(const Syntax &syntax, py::handle call) {
    py::handle function = call.attr("func");
    if (syntax.is(function, {"Name"})) return py::str(function.attr("id"));
    if (syntax.is(function, {"Attribute"})) return py::str(function.attr("attr"));
    return "";
}

// What the code under `root` writes into modules. A helper's def is read
// for the module that calls it: `given` holds what the call hands its
// parameters, `frames` the depths of the frames whose globals are the
// module's, `named_here` whether __name__ in it is the module's own; a
// helper that hands the module on (to a call, back to its caller) writes
// nothing it can tell by that, but where it runs exec in it. A whole
// module (`frames` empty) is read once for every entry of sys.modules it
// takes by a key its text shows, its own name `name` standing for its
// __name__; one that hands such an entry on may write any name there.
// `classes` are the classes of the helper's module (top_classes) that its
// code may put in a module's place in sys.modules.
class Reach {
public:
    Reach(const Syntax &syntax, py::handle root, std::map<std::string, Holds> given, std::set<int> frames,
          py::object name, bool named_here, py::dict outer = py::dict(), py::dict classes = py::dict())
        : syntax_(syntax), root_(py::reinterpret_borrow<py::object>(root)), given_(std::move(given)),
          frames_(std::move(frames)), name_(std::move(name)), named_here_(named_here), helper_(!frames_.empty()),
          outer_(std::move(outer)), classes_(std::move(classes)) {
        index(root_, py::none());
        for (py::handle node : syntax_.walk(root_)) {
            if (syntax_.is(node, {"AugAssign"})) {
                augmented(node);
                continue;
            }
            if (syntax_.is(node, {"Name"}) && !syntax_.is(node.attr("ctx"), {"Load"})) continue;
            if (!syntax_.is(node, {"Name", "Attribute", "Subscript", "Call"})) continue;
            Holds holds = value(node);
            if (reaching(holds)) used(node, holds_kind(holds, Held::Kind::OwnModule), holds_kind(holds, Held::Kind::OwnNamespace));
        }
    }

    // What the helper writes into the module that calls it.
    Written written() { return written_for(py::none()); }

    // What the module writes into each entry of sys.modules it takes by a
    // key its text shows: key -> (names, None), or (None, why) where it
    // may write any name there.
    py::dict entries_written() const {
        py::dict entries;
        for (const auto &[key, written] : written_)
            entries[key] = written.unshown ? py::make_tuple(py::none(), *written.unshown)
                                           : py::make_tuple(written.names, py::none());
        return entries;
    }

private:
    // The parent of each node, and each name's bindings by the scope (a
    // function, lambda, or the root) that binds it.
    void index(py::handle node, py::handle parent) {
        std::vector<std::pair<py::object, py::object>> pending{
            {py::reinterpret_borrow<py::object>(node), py::reinterpret_borrow<py::object>(parent)}};
        while (!pending.empty()) {
            auto [here, above] = std::move(pending.back());
            pending.pop_back();
            parents_[here.ptr()] = above;
            binds(here);
            syntax_.children(here, [&](py::handle, py::handle child) {
                pending.push_back({py::reinterpret_borrow<py::object>(child), here});
            });
        }
    }

    py::object parent(py::handle node) const {
        auto found = parents_.find(node.ptr());
        return found == parents_.end() ? py::object(py::none()) : found->second;
    }

    bool is_scope(py::handle node) const {
        return node.ptr() == root_.ptr() || syntax_.is(node, {"FunctionDef", "AsyncFunctionDef", "Lambda"});
    }

    // The function (or the root) whose body holds `node`.
    py::object scope_of(py::handle node) const {
        py::object above = parent(node);
        while (!above.is_none() && !is_scope(above)) above = parent(above);
        return above.is_none() ? root_ : above;
    }

    // Whether the statement `node` stands right in its scope's body.
    bool in_scope_body(py::handle node) const {
        py::object above = parent(node);
        return !above.is_none() && is_scope(above) && py::hasattr(above, "body") &&
               PyList_Check(above.attr("body").ptr());
    }

    void bind(py::handle scope, py::handle name, py::object value, py::handle statement) {
        bool conditional = !in_scope_body(statement);
        bindings_[{scope.ptr(), py::str(name).cast<std::string>()}].push_back(
            {std::move(value), end_of(statement), conditional});
    }

    // The names `node` binds in its scope, and what it gives them.
    void binds(py::handle node) {
        if (syntax_.is(node, {"Assign", "AnnAssign"})) {
            if (node.attr("value").is_none()) return;
            for (py::handle target : syntax_.targets(node)) targets_bound(target, node, node.attr("value"));
        } else if (syntax_.is(node, {"AugAssign"})) {
            // d |= {...} keeps the dict it holds; anything else is a value
            // its text does not show.
            if (!syntax_.is(node.attr("op"), {"BitOr"})) targets_bound(node.attr("target"), node, py::none());
        } else if (syntax_.is(node, {"NamedExpr"})) {
            bind(scope_of(node), node.attr("target").attr("id"), node.attr("value"), node);
        } else if (syntax_.is(node, {"For", "AsyncFor"})) {
            looped(node.attr("target"), node.attr("iter"), node);
        } else if (syntax_.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) {
            if (node.ptr() != root_.ptr()) bind(scope_of(node), node.attr("name"), py::none(), node);
            if (!syntax_.is(node, {"ClassDef"})) parameters(node);
        } else if (syntax_.is(node, {"Lambda"})) {
            parameters(node);
        } else if (syntax_.is(node, {"Import"})) {
            for (py::handle alias : node.attr("names")) bind(scope_of(node), bound_name(alias), py::none(), node);
        } else if (syntax_.is(node, {"ImportFrom"})) {
            // The alias tells what the name holds (from sys import modules).
            for (py::handle alias : node.attr("names"))
                bind(scope_of(node), bound_name(alias), py::reinterpret_borrow<py::object>(alias), node);
        } else if (syntax_.is(node, {"ExceptHandler"}) && !node.attr("name").is_none()) {
            bind(scope_of(node), node.attr("name"), py::none(), node);
        } else if (syntax_.is(node, {"withitem"}) && !node.attr("optional_vars").is_none()) {
            targets_bound(node.attr("optional_vars"), parent(node), py::none());
        }
    }

    // The parameters of a function under the root: what a call of it
    // hands them is not told.
    void parameters(py::handle function) {
        if (function.ptr() == root_.ptr()) return;
        for (const py::object &name : parameter_names(function))
            bindings_[{function.ptr(), py::str(name).cast<std::string>()}].push_back({py::none(), {0, 0}, false});
    }

    void targets_bound(py::handle target, py::handle statement, py::object value) {
        if (syntax_.is(target, {"Name"})) return bind(scope_of(statement), target.attr("id"), std::move(value), statement);
        if (syntax_.is(target, {"Tuple", "List"}))
            for (py::handle part : target.attr("elts")) targets_bound(part, statement, py::none());
        if (syntax_.is(target, {"Starred"})) targets_bound(target.attr("value"), statement, py::none());
    }

    // A loop's name takes each item of a literal it walks; of anything
    // else, a value its text does not show.
    void looped(py::handle target, py::handle iterated, py::handle statement) {
        if (!syntax_.is(target, {"Name"}) || !syntax_.is(iterated, {"List", "Tuple", "Set"}))
            return targets_bound(target, statement, py::none());
        for (py::handle item : iterated.attr("elts"))
            bindings_[{scope_of(statement).ptr(), py::str(target.attr("id")).cast<std::string>()}].push_back(
                {py::reinterpret_borrow<py::object>(item), end_of(statement), true});
        if (py::len(iterated.attr("elts")) == 0) targets_bound(target, statement, py::none());
    }

    // What `node` may hold.
    Holds value(py::handle node) {
        auto known = values_.find(node.ptr());
        if (known != values_.end()) return known->second;
        known = wrapping_values_.find(node.ptr());
        if (known != wrapping_values_.end()) {
            // What is read from it holds for the same calls alone too.
            ++skipped_;
            return known->second;
        }
        const std::size_t skipped = skipped_;
        Holds holds = computed(node);
        if (holds.size() > kMostValues) holds = unknown();
        // Read while a call is taken for a wrapper, a value may leave out
        // what that call gives (bound_value): one that did is kept only for
        // as long as the same calls are, the others for good, so a value
        // many names share is read once.
        (skipped_ == skipped ? values_ : wrapping_values_)[node.ptr()] = holds;
        return holds;
    }

    Holds computed(py::handle node) {
        if (syntax_.is(node, {"Constant"})) return {{Held::Kind::Constant, node.attr("value")}};
        if (syntax_.is(node, {"Name"})) return name_value(node);
        if (syntax_.is(node, {"Attribute"})) return attribute_value(node);
        if (syntax_.is(node, {"Subscript"})) return entry(node.attr("value"), syntax_.key(node));
        if (syntax_.is(node, {"Call"})) return call_value(node);
        if (syntax_.is(node, {"NamedExpr"})) return value(node.attr("value"));
        if (syntax_.is(node, {"IfExp"})) return joined({node.attr("body"), node.attr("orelse")});
        if (syntax_.is(node, {"BoolOp"})) return either(node);
        if (syntax_.is(node, {"BinOp"}) && syntax_.is(node.attr("op"), {"Add"}))
            return texts_joined({node.attr("left"), node.attr("right")});
        if (syntax_.is(node, {"JoinedStr"})) return formatted(node);
        if (syntax_.is(node, {"alias"})) {
            py::object from = parent(node);
            std::optional<std::string> way = from.attr("level").cast<int>() == 0
                                                 ? way_in(from.attr("module"), node.attr("name"))
                                                 : std::nullopt;
            return way ? held_way(*way) : unknown();
        }
        return unknown();
    }

    static Holds held_way(const std::string &way) {
        if (way == "modules") return {{Held::Kind::Modules}};
        return {{Held::Kind::Function, py::str(way)}};
    }

    Holds joined(std::initializer_list<py::object> nodes) {
        Holds all;
        for (const py::object &node : nodes) {
            Holds one = value(node);
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }

    // a or b: what a holds but for the false values it passes on, then b;
    // a and b: either.
    Holds either(py::handle node) {
        py::list operands = node.attr("values");
        if (syntax_.is(node.attr("op"), {"And"})) {
            Holds all;
            for (py::handle operand : operands) {
                Holds one = value(operand);
                all.insert(all.end(), one.begin(), one.end());
            }
            return all;
        }
        Holds all;
        for (std::size_t i = 0; i < operands.size(); ++i) {
            bool surely_true = true;
            for (const Held &held : value(operands[i])) {
                std::optional<bool> is = truth(held);
                surely_true = surely_true && is == true;
                if (is == false && i + 1 < operands.size()) continue;
                all.push_back(held);
            }
            if (surely_true) break;
        }
        return all;
    }

    // Texts joined: each text one side may hold with each the other may.
    Holds texts_joined(std::initializer_list<py::object> parts) {
        std::vector<py::str> texts{py::str("")};
        for (const py::object &part : parts) {
            std::vector<py::str> longer;
            for (const Held &held : value(part)) {
                if (held.kind != Held::Kind::Constant || !PyUnicode_Check(held.value.ptr())) return unknown();
                for (const py::str &text : texts) longer.push_back(py::str(text + held.value));
            }
            if (longer.size() > kMostValues) return unknown();
            texts = std::move(longer);
        }
        Holds holds;
        for (const py::str &text : texts) holds.push_back({Held::Kind::Constant, text});
        return holds;
    }

    // f'{name}Py': the texts of its parts, where each is plain.
    Holds formatted(py::handle node) {
        std::vector<py::object> parts;
        for (py::handle part : node.attr("values")) {
            if (syntax_.is(part, {"FormattedValue"})) {
                if (!part.attr("format_spec").is_none() || part.attr("conversion").cast<int>() != -1) return unknown();
                parts.push_back(part.attr("value"));
            } else {
                parts.push_back(py::reinterpret_borrow<py::object>(part));
            }
        }
        Holds texts{{Held::Kind::Constant, py::str("")}};
        for (const py::object &part : parts) {
            Holds next;
            for (const Held &done : texts)
                for (const Held &held : value(part)) {
                    if (held.kind != Held::Kind::Constant || !PyUnicode_Check(held.value.ptr())) return unknown();
                    next.push_back({Held::Kind::Constant, py::str(done.value + held.value)});
                }
            if (next.size() > kMostValues) return unknown();
            texts = std::move(next);
        }
        return texts;
    }

    // What a name holds where it is read: the last binding its scope's
    // body surely runs before it (a parameter: what the call hands it),
    // and every binding that may run or not; read in a function inside
    // that scope, every binding.
    Holds name_value(py::handle node) {
        std::string id = py::str(node.attr("id"));
        py::object scope = scope_of(node);
        bool inner = false;
        for (py::object at = scope; !at.is_none(); at = at.ptr() == root_.ptr() ? py::object(py::none()) : scope_of(at)) {
            auto found = bindings_.find({at.ptr(), id});
            bool parameter = at.ptr() == root_.ptr() && given_.count(id);
            if (found != bindings_.end() || parameter)
                return bound_value(node, id, parameter, inner, found == bindings_.end() ? nullptr : &found->second);
            inner = true;
        }
        if (id == "__name__" && named_here_) return {{Held::Kind::OwnName}};
        if (id == "__name__" && !name_.is_none()) return {{Held::Kind::Constant, name_}};
        // from sys import modules, in the helper's module.
        if (id == "modules") return {{Held::Kind::Modules}};
        // An alias the helper's module binds at its top level.
        if (outer_.contains(py::str(id))) return held_way(py::str(outer_[py::str(id)]));
        return unknown();
    }

    Holds bound_value(py::handle node, const std::string &id, bool parameter, bool inner,
                      const std::vector<Bound> *bound) {
        std::pair<long, long> read_at = start_of(node);
        const Bound *last = nullptr;
        if (bound && !inner)
            for (const Bound &each : *bound)
                if (!each.conditional && each.end <= read_at && (!last || last->end < each.end)) last = &each;
        Holds holds;
        if (parameter && (!last || inner)) holds = given_.at(id);
        if (!bound) return holds;
        for (const Bound &each : *bound) {
            // Straight on, only the last binding before the read reaches it.
            if (!inner && !each.conditional && &each != last) continue;
            // A wrapper of what its argument holds, read for that argument:
            // wrapping a wrapper of the module again hands on to the module.
            if (wrapping_.count(each.value.ptr())) {
                ++skipped_;
                continue;
            }
            // A value read from itself (x = x + 1 in a loop) is not told.
            if (each.value.is_none() || !reading_.insert(&each).second) return unknown();
            Holds one = value(each.value);
            reading_.erase(&each);
            holds.insert(holds.end(), one.begin(), one.end());
        }
        return holds.empty() ? unknown() : holds;
    }

    Holds attribute_value(py::handle node) {
        std::string attribute = py::str(node.attr("attr"));
        if (attribute == "modules") return {{Held::Kind::Modules}};
        Holds holds;
        for (const Held &held : value(node.attr("value"))) {
            if (attribute == "__module__" && held.kind == Held::Kind::Object) {
                holds.push_back({Held::Kind::OwnName});
            } else if (attribute == "__name__" && held.kind == Held::Kind::Object) {
                holds.push_back({Held::Kind::Constant, held.value});
            } else if (attribute == "__name__" && held.kind == Held::Kind::OwnModule) {
                holds.push_back(held.value.is_none() ? Held{Held::Kind::OwnName} : Held{Held::Kind::Constant, held.value});
            } else if (attribute == "__dict__" && held.kind == Held::Kind::OwnModule) {
                holds.push_back({Held::Kind::OwnNamespace, held.value});
            } else if (attribute == "f_back" && held.kind == Held::Kind::Frame) {
                holds.push_back({Held::Kind::Frame, py::none(), held.depth + 1});
            } else if (held.kind == Held::Kind::Frame &&
                       ((attribute == "f_globals" && frames_.count(held.depth)) ||
                        (attribute == "f_locals" && held.depth == 1 && frames_.count(1)))) {
                // A caller at the module's top level: its locals are its
                // globals.
                holds.push_back({Held::Kind::OwnNamespace});
            } else {
                holds.push_back({Held::Kind::Unknown});
            }
        }
        return holds;
    }

    // The modules an entry of sys.modules under `key` may be: the one the
    // helper reaches where the key may be its name; for a whole module,
    // the entry under each key its text shows.
    Holds modules_named(py::handle key) {
        Holds holds;
        for (const Held &held : value(key)) {
            if (held.kind == Held::Kind::OwnName) holds.push_back({Held::Kind::OwnModule});
            if (!helper_ && held.kind == Held::Kind::Constant && PyUnicode_Check(held.value.ptr()))
                holds.push_back({Held::Kind::OwnModule, held.value});
        }
        return holds.empty() ? unknown() : holds;
    }

    // sys.modules[key] (or .get(key)).
    Holds entry(py::handle table, py::handle key) {
        return holds_kind(value(table), Held::Kind::Modules) ? modules_named(key) : unknown();
    }

    // Whether a name is bound in the scopes the node is read in.
    bool bound_here(py::handle name) const {
        std::string id = py::str(name.attr("id"));
        for (py::object at = scope_of(name); !at.is_none();
             at = at.ptr() == root_.ptr() ? py::object(py::none()) : scope_of(at))
            if (bindings_.count({at.ptr(), id}) || (at.ptr() == root_.ptr() && given_.count(id))) return true;
        return false;
    }

    // A call of a class of the helper's module whose objects hand each
    // lookup on to the module they are handed (module_wrapper.hpp): for
    // the names it offers and takes, the object is that module, so it
    // holds what its argument holds where that is only a module the code
    // is read for. Nothing for any other call; for one of such a class
    // that is no such wrapper, why not, for the entry of sys.modules it
    // may be put in (replaced).
    std::optional<Holds> wrapped(py::handle call) {
        py::handle function = call.attr("func");
        if (!syntax_.is(function, {"Name"}) || !classes_.contains(function.attr("id")) || bound_here(function))
            return std::nullopt;
        py::tuple found = classes_[function.attr("id")];
        py::object definition = found[0];
        // An earlier class statement binds its name too: a helper defined
        // before this one may run while the name holds that one.
        if (found[1].cast<bool>() && start_of(root_) < end_of(definition)) return std::nullopt;
        std::string named = "a " + py::str(function.attr("id")).cast<std::string>() + " ";
        ModuleWrapper wrapper(syntax_, definition, found[2], found[3]);
        if (wrapper.unshown()) {
            not_wrapping_[call.ptr()] = named + *wrapper.unshown();
            return std::nullopt;
        }
        py::object argument = wrapper.module_argument(call);
        Holds module;
        if (!argument.is_none()) {
            // The values read while the calls around it are taken for
            // wrappers hold for those calls alone: kept aside meanwhile.
            std::unordered_map<PyObject *, Holds> around = std::move(wrapping_values_);
            wrapping_values_.clear();
            wrapping_.insert(call.ptr());
            module = value(argument);
            wrapping_.erase(call.ptr());
            wrapping_values_ = std::move(around);
        }
        bool only_modules = !module.empty();
        for (const Held &held : module) only_modules = only_modules && held.kind == Held::Kind::OwnModule;
        if (only_modules) return module;
        not_wrapping_[call.ptr()] = named + "which is handed another object than the module";
        return std::nullopt;
    }

    Holds call_value(py::handle node) {
        if (std::optional<Holds> module = wrapped(node)) return *module;
        std::string function = called_name(syntax_, node);
        // _getframe under another name (from sys import _getframe as frame).
        if (syntax_.is(node.attr("func"), {"Name"}))
            for (const Held &held : value(node.attr("func")))
                if (held.kind == Held::Kind::Function) function = py::str(held.value);
        py::list arguments = node.attr("args");
        if (function == "_getframe" && py::len(node.attr("keywords")) == 0) {
            if (arguments.empty()) return {{Held::Kind::Frame, py::none(), 0}};
            py::handle depth = arguments[0];
            if (arguments.size() == 1 && syntax_.is(depth, {"Constant"}) && PyLong_Check(depth.attr("value").ptr()))
                return {{Held::Kind::Frame, py::none(), depth.attr("value").cast<int>()}};
            return unknown();
        }
        if (function == "currentframe" && arguments.empty()) return {{Held::Kind::Frame, py::none(), 0}};
        if (arguments.empty()) return unknown();
        if (function == "vars") {
            Holds namespaces;
            for (const Held &held : value(arguments[0]))
                if (held.kind == Held::Kind::OwnModule) namespaces.push_back({Held::Kind::OwnNamespace, held.value});
            return namespaces.empty() ? unknown() : namespaces;
        }
        if (function == "get" && syntax_.is(node.attr("func"), {"Attribute"}))
            return entry(node.attr("func").attr("value"), arguments[0]);
        if (function == "import_module") return modules_named(arguments[0]);
        return unknown();
    }

    // The module (or its namespace) handed on at `node`: to the call
    // `call` where it is an argument (a keyword's owner may be a class).
    void handed_on(bool module, py::handle call = py::handle()) {
        bool exec = call && syntax_.is(call, {"Call"}) && called_name(syntax_, call) == "exec";
        if (helper_ && !exec) return;
        unshown(module ? "hands its module object on" : "hands its namespace on");
    }

    // Whether `holds` may be a module the code is read for (or its
    // namespace): the uses of the node that holds it are read for those.
    bool reaching(const Holds &holds) {
        reached_.clear();
        for (const Held &held : holds) {
            if (held.kind != Held::Kind::OwnModule && held.kind != Held::Kind::OwnNamespace) continue;
            bool known = false;
            for (const py::object &key : reached_) known = known || key.equal(held.value);
            if (!known) reached_.push_back(held.value);
        }
        return !reached_.empty();
    }

    Written &written_for(py::handle key) {
        for (auto &[each, written] : written_)
            if (each.equal(key)) return written;
        written_.push_back({py::reinterpret_borrow<py::object>(key), Written{py::list(), std::nullopt}});
        return written_.back().second;
    }

    void unshown(const std::string &why) {
        for (const py::object &key : reached_) {
            Written &written = written_for(key);
            if (!written.unshown) written.unshown = why;
        }
    }

    void add(py::handle name) {
        for (const py::object &key : reached_) written_for(key).names.append(name);
    }

    // The names `node` may hold, written.
    void texts_written(py::handle node) {
        for (const Held &held : value(node)) {
            if (held.kind != Held::Kind::Constant || !PyUnicode_Check(held.value.ptr()))
                return unshown("writes a name its text does not show into it");
            add(held.value);
        }
    }

    // The keys a dict literal (or dict(...) of keywords) spells, written.
    void keys_written(py::handle node) {
        if (syntax_.is(node, {"Dict"})) {
            for (py::handle key : node.attr("keys")) {
                if (key.is_none()) return unshown("writes names its text does not show into it");
                texts_written(key);
            }
            return;
        }
        if (syntax_.is(node, {"Call"}) && syntax_.is_call_of(node, "dict") && py::len(node.attr("args")) == 0)
            return keywords_written(node);
        unshown("writes names its text does not show into it");
    }

    void keywords_written(py::handle call) {
        std::optional<py::set> names = keyword_names(call);
        if (!names) return unshown("writes names its text does not show into it");
        for (py::handle name : *names) add(name);
    }

    // d |= {...} on a name that holds the module's namespace.
    void augmented(py::handle node) {
        py::handle target = node.attr("target");
        if (!syntax_.is(target, {"Name"})) return;
        Holds holds = name_value(target);
        if (!reaching(holds)) return;
        if (holds_kind(holds, Held::Kind::OwnModule)) return unshown("hands its module object on");
        if (!holds_kind(holds, Held::Kind::OwnNamespace)) return;
        if (!syntax_.is(node.attr("op"), {"BitOr"})) return unshown("writes names its text does not show into it");
        keys_written(node.attr("value"));
    }

    // The module (`module`) or its namespace (`names`) used at `node`.
    void used(py::handle node, bool module, bool names) {
        py::object above = parent(node);
        if (above.is_none()) return;
        if (syntax_.is(above, {"Attribute"}) && above.attr("value").ptr() == node.ptr())
            return attribute_used(above, module, names);
        if (syntax_.is(above, {"Subscript"}) && above.attr("value").ptr() == node.ptr()) {
            if (names && syntax_.is(above.attr("ctx"), {"Store"})) texts_written(syntax_.key(above));
            return;
        }
        if (syntax_.is(node, {"Subscript"}) && syntax_.is(node.attr("ctx"), {"Store"})) return replaced(node);
        if (syntax_.is(above, {"Call"})) return argument_used(node, above, module);
        if (syntax_.is(above, {"Assign", "AnnAssign"})) {
            // Held in names, whose uses are read too, or registered under
            // another name in sys.modules, which writes none of its names.
            for (py::handle target : syntax_.targets(above))
                if (!syntax_.is(target, {"Name"}) &&
                    !(syntax_.is(target, {"Subscript"}) && holds_kind(value(target.attr("value")), Held::Kind::Modules)))
                    return handed_on(module);
            return;
        }
        // What flows on is judged where it goes; tests and comparisons read.
        if (syntax_.is(above, {"BoolOp", "IfExp", "NamedExpr", "Compare", "Expr", "If", "While", "Assert", "UnaryOp"}))
            return;
        if (syntax_.is(above, {"For", "AsyncFor", "comprehension"}) && above.attr("iter").ptr() == node.ptr()) return;
        if (syntax_.is(above, {"keyword"})) return handed_on(module, parent(above));
        handed_on(module);
    }

    // sys.modules[key] = value, the module's entry (`entry`) given another
    // value: its importers get that value, which offers the module's names
    // where it is nothing but the module under that key, itself or an
    // object that hands each lookup on to it (wrapped). Any other object
    // may answer any name.
    void replaced(py::handle entry) {
        static const std::string why = "puts another object in its place in sys.modules";
        py::object statement = parent(entry);
        if (!syntax_.is(statement, {"Assign", "AnnAssign"}) || statement.attr("value").is_none()) return unshown(why);
        std::vector<py::object> keys = reached_;
        py::object stored = statement.attr("value");
        Holds holds = value(stored);
        bool same = keys.size() == 1 && !holds.empty();
        for (const Held &held : holds)
            same = same && held.kind == Held::Kind::OwnModule && held.value.equal(keys.front());
        if (same) return;
        auto wrapper = not_wrapping_.find(stored.ptr());
        unshown(wrapper == not_wrapping_.end() ? why : why + ", " + wrapper->second);
    }

    void attribute_used(py::handle attribute, bool module, bool names) {
        std::string name = py::str(attribute.attr("attr"));
        py::object context = attribute.attr("ctx"), call = parent(attribute);
        bool calling = !call.is_none() && syntax_.is(call, {"Call"}) && call.attr("func").ptr() == attribute.ptr();
        py::list arguments = calling ? py::list(call.attr("args")) : py::list();
        if (names) {
            static const char *const removals[] = {"pop", "popitem", "clear", "__delitem__"};
            bool done = dict_method_reads(attribute.attr("attr"));
            for (const char *each : removals) done = done || name == each;
            if (!done && calling && (name == "setdefault" || name == "__setitem__") && !arguments.empty()) {
                texts_written(arguments[0]);
            } else if (!done && calling && name == "update") {
                for (py::handle argument : arguments) keys_written(argument);
                keywords_written(call);
            } else if (!done) {
                handed_on(false);
            }
        }
        if (!module) return;
        if (syntax_.is(context, {"Store"})) {
            if (name == "__dict__" || name == "__class__") return unshown("writes names its text does not show into it");
            add(attribute.attr("attr"));
        } else if (calling && name == "__setattr__" && !arguments.empty()) {
            texts_written(arguments[0]);
        }
    }

    void argument_used(py::handle node, py::handle call, bool module) {
        if (call.attr("func").ptr() == node.ptr()) return handed_on(module);
        std::string function = called_name(syntax_, call);
        py::list arguments = call.attr("args");
        bool first = !arguments.empty() && arguments[0].ptr() == node.ptr();
        if (module && first && function == "setattr" && arguments.size() >= 2) return texts_written(arguments[1]);
        if (module && first && function == "vars") return;
        if (only_reads(syntax_, call, node)) return;
        handed_on(module, call);
    }

    const Syntax &syntax_;
    py::object root_;
    std::map<std::string, Holds> given_;
    std::set<int> frames_;
    py::object name_;
    bool named_here_, helper_;
    std::unordered_map<PyObject *, py::object> parents_;
    std::map<std::pair<PyObject *, std::string>, std::vector<Bound>> bindings_;
    std::unordered_map<PyObject *, Holds> values_;
    std::set<const Bound *> reading_;
    // The keys of the modules the node being read may be (None: the one
    // the helper reaches), and what is written into each.
    std::vector<py::object> reached_;
    std::vector<std::pair<py::object, Written>> written_;
    // name -> the way in it holds, of the aliases the top level of a
    // helper's module binds (from sys import modules as m, m = sys.modules).
    py::dict outer_;
    // The classes of the helper's module by name; the calls of one being
    // read for the module they wrap, and why each call of one that is
    // not taken for a wrapper of the module is not.
    py::dict classes_;
    std::unordered_set<PyObject *> wrapping_;
    std::unordered_map<PyObject *, Holds> wrapping_values_;
    // How many reads have left out a binding for being such a call, or
    // taken a value that did.
    std::size_t skipped_ = 0;
    std::unordered_map<PyObject *, std::string> not_wrapping_;
};

bool may_reach(const Syntax &syntax, py::handle function, const py::dict &aliases);

// Whether a function's text spells a name of kMarkers or an alias of its
// module's top level (`aliases`), read from its lines of the module's
// text; where they are not all ASCII, from its tree (the parser reads a
// name NFKC-normalised).
bool may_reach(const Syntax &syntax, py::handle function, const py::list &lines, const py::dict &aliases) {
    long first = function.attr("lineno").cast<long>() - 1, last = function.attr("end_lineno").cast<long>();
    py::object text = lines[py::int_(0)].attr("__class__")();
    py::object joined = text.attr("join")(lines[py::slice(first, last, 1)]);
    if (!support::truthy(joined.attr("isascii")())) return may_reach(syntax, function, aliases);
    bool bytes = PyBytes_Check(joined.ptr());
    auto spells = [&](py::object name) {
        py::object spelt = bytes ? py::object(name.attr("encode")()) : name;
        return PySequence_Contains(joined.ptr(), spelt.ptr()) == 1;
    };
    for (const char *marker : kMarkers)
        if (spells(py::str(marker))) return true;
    for (auto [alias, way] : aliases)
        if (spells(py::reinterpret_borrow<py::object>(alias))) return true;
    return false;
}

// Whether a function's tree names a name of kMarkers or of `aliases`.
bool may_reach(const Syntax &syntax, py::handle function, const py::dict &aliases) {
    for (py::handle node : syntax.walk(function)) {
        py::object attribute = syntax.is(node, {"Attribute"}) ? node.attr("attr")
                               : syntax.is(node, {"Name"})    ? node.attr("id")
                                                              : py::object(py::none());
        if (attribute.is_none()) continue;
        if (aliases.contains(attribute)) return true;
        for (const char *marker : kMarkers)
            if (py::str(marker).equal(attribute)) return true;
    }
    return false;
}

// The statements of a module's top level, through the blocks of its
// compound statements but not into functions and classes.
template <typename Each>
void top_statements(const Syntax &syntax, py::handle body, Each each) {
    for (py::handle statement : body) {
        each(statement);
        if (syntax.is(statement, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) continue;
        for (const char *block : {"body", "orelse", "finalbody"})
            if (py::hasattr(statement, block) && PyList_Check(statement.attr(block).ptr()))
                top_statements(syntax, statement.attr(block), each);
        for (const char *clauses : {"handlers", "cases"})
            if (py::hasattr(statement, clauses))
                for (py::handle clause : statement.attr(clauses)) top_statements(syntax, clause.attr("body"), each);
    }
}

// The imports of a module's top level: name -> (module, level, name
// imported or None).
py::dict imports_of(const Syntax &syntax, py::handle module) {
    py::dict imports;
    top_statements(syntax, module.attr("body"), [&](py::handle statement) {
        if (syntax.is(statement, {"ImportFrom"})) {
            for (py::handle alias : statement.attr("names"))
                if (!py::str("*").equal(alias.attr("name")))
                    imports[bound_name(alias)] =
                        py::make_tuple(statement.attr("module"), statement.attr("level"), alias.attr("name"));
        } else if (syntax.is(statement, {"Import"})) {
            // import a.b binds a, the module a; import a.b as c, a.b.
            for (py::handle alias : statement.attr("names"))
                imports[bound_root(alias)] = py::make_tuple(
                    alias.attr("asname").is_none() ? bound_root(alias) : py::object(alias.attr("name")), 0, py::none());
        }
    });
    return imports;
}

// The aliases of the ways in that a module's top level binds: name -> way
// (from sys import modules as m, frame = sys._getframe).
py::dict top_aliases(const Syntax &syntax, py::handle module) {
    py::dict aliases;
    top_statements(syntax, module.attr("body"), [&](py::handle statement) {
        if (syntax.is(statement, {"ImportFrom"}) && statement.attr("level").cast<int>() == 0) {
            for (py::handle alias : statement.attr("names"))
                if (std::optional<std::string> way = way_in(statement.attr("module"), alias.attr("name")))
                    aliases[bound_name(alias)] = py::str(*way);
        } else if (syntax.is(statement, {"Assign"}) && syntax.is(statement.attr("value"), {"Attribute"})) {
            py::object value = statement.attr("value");
            py::object owner = value.attr("value");
            if (!syntax.is(owner, {"Name"})) return;
            std::optional<std::string> way = way_in(owner.attr("id"), value.attr("attr"));
            if (!way) return;
            for (py::handle target : statement.attr("targets"))
                if (syntax.is(target, {"Name"})) aliases[target.attr("id")] = py::str(*way);
        }
    });
    return aliases;
}

bool is_function(const Syntax &syntax, py::handle node) { return syntax.is(node, {"FunctionDef", "AsyncFunctionDef"}); }

// Whether the field `field` of `node` holds a scope of its own: a def's,
// lambda's or class's body, a comprehension's loop target.
bool own_scope(const Syntax &syntax, py::handle node, py::handle field) {
    if (syntax.is(node, {"FunctionDef", "AsyncFunctionDef", "Lambda", "ClassDef"})) return py::str("body").equal(field);
    return syntax.is(node, {"comprehension"}) && py::str("target").equal(field);
}

// Whether a name read as the field `field` of `node` leaves its object as
// it is and in no other hands: called (_Wrapper(module)), tested
// (isinstance(module, _Wrapper), super(_Wrapper, self); top_classes sees
// that the module binds none of these), or read for what names it
// (_Wrapper.__name__). A method read off it may be handed on and changed.
bool only_used(const Syntax &syntax, py::handle node, py::handle field) {
    if (syntax.is(node, {"Call"})) {
        py::object function = node.attr("func");
        return py::str("func").equal(field) ||
               (py::str("args").equal(field) && (syntax.is_name(function, "isinstance") ||
                                                 syntax.is_name(function, "issubclass") ||
                                                 syntax.is_name(function, "super")));
    }
    if (!syntax.is(node, {"Attribute"}) || !syntax.is(node.attr("ctx"), {"Load"})) return false;
    for (const char *naming : {"__doc__", "__module__", "__name__", "__qualname__"})
        if (py::str(naming).equal(node.attr("attr"))) return true;
    return false;
}

// The names an object that something sets an attribute or item on may be
// reached by, `reached` its expression: the names in it (into `bound`:
// _Wrapper.__getattr__, types.ModuleType), and its attributes and texts
// (into `reaching`: globals()["_Wrapper"].__getattr__,
// sys.modules[__name__]._Wrapper), "*" where it may be any class
// (type(module), module.__class__). A name `local` holds is not the
// module's.
void changed_names(const Syntax &syntax, py::handle reached, const py::set &local, py::set &bound,
                   py::set &reaching) {
    for (py::handle node : syntax.walk(reached)) {
        // Through a class's object, or the builtins every class reads.
        if (syntax.is_call_of(node, "type") || syntax.is_name(node, "builtins") || syntax.is_name(node, "__builtins__"))
            reaching.add(py::str("*"));
        if (syntax.is(node, {"Name"}) && !local.contains(node.attr("id"))) bound.add(node.attr("id"));
        py::object name = syntax.is(node, {"Attribute"}) ? py::object(node.attr("attr")) : py::none();
        if (std::optional<py::str> text = syntax.text(node)) name = *text;
        if (!name.is_none()) reaching.add(py::str("__class__").equal(name) ? py::str("*") : name);
    }
}

// type(x) or x.__class__, read.
bool class_of_an_object(const Syntax &syntax, py::handle node) {
    if (syntax.is_call_of(node, "type")) return py::len(node.attr("args")) == 1;
    return syntax.is(node, {"Attribute"}) && syntax.is(node.attr("ctx"), {"Load"}) &&
           py::str("__class__").equal(node.attr("attr"));
}

// What a statement or call sets an attribute or item on, and the text key
// it sets (builtins.getattr = ..., __builtins__["len"] = ...): a target's
// object, setattr's and delattr's first two arguments.
std::vector<py::object> set_on(const Syntax &syntax, py::handle node) {
    std::vector<py::object> changed;
    if (syntax.is(node, {"Attribute", "Subscript"}) && !syntax.is(node.attr("ctx"), {"Load"})) {
        changed.push_back(node.attr("value"));
        if (syntax.is(node, {"Subscript"}) && syntax.text(syntax.key(node))) changed.push_back(syntax.key(node));
    } else if (syntax.is_call_of(node, "setattr") || syntax.is_call_of(node, "delattr")) {
        py::list arguments = node.attr("args");
        for (std::size_t i = 0; i < std::min<std::size_t>(arguments.size(), 2); ++i) changed.push_back(arguments[i]);
    }
    return changed;
}

// The names a statement of the module's top level binds but by the class
// statements `statements` and imports (imports_of); "*" for a star
// import, which may bind any.
void bound_at_top(const Syntax &syntax, py::handle node, const std::unordered_set<PyObject *> &statements,
                  py::set &names) {
    if (syntax.is(node, {"Name"}) && syntax.is(node.attr("ctx"), {"Store"})) {
        names.add(node.attr("id"));
    } else if (syntax.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) {
        if (!statements.count(node.ptr())) names.add(node.attr("name"));
    } else if (syntax.is(node, {"alias"})) {
        if (py::str("*").equal(node.attr("name"))) names.add(node.attr("name"));
    } else if (syntax.is(node, {"ExceptHandler"}) && !node.attr("name").is_none()) {
        names.add(node.attr("name"));
    } else if (!syntax.captured_name(node).is_none()) {
        names.add(syntax.captured_name(node));
    }
}

// The names a function or lambda binds for itself, which a read in it
// finds before the module's: its parameters, and the names it stores or
// defines in its own scope but declares global. A comprehension's loop
// names are left to the module (a read of one counts as the module's),
// as are bindings the check does not take for a local: a read wrongly
// taken for the module's makes its class any name, never the reverse.
py::set own_names(const Syntax &syntax, py::handle scope) {
    py::set names, global;
    for (const py::object &name : parameter_names(scope)) names.add(name);
    std::vector<py::object> pending;
    syntax.children(scope, [&](py::handle field, py::handle child) {
        if (own_scope(syntax, scope, field)) pending.push_back(py::reinterpret_borrow<py::object>(child));
    });
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (syntax.is(node, {"Name"}) && syntax.is(node.attr("ctx"), {"Store"})) names.add(node.attr("id"));
        if (syntax.is(node, {"FunctionDef", "AsyncFunctionDef", "ClassDef"})) names.add(node.attr("name"));
        if (syntax.is(node, {"Global", "Nonlocal"}))
            for (py::handle name : node.attr("names")) global.add(name);
        if (syntax.is(node, {"ListComp", "SetComp", "DictComp", "GeneratorExp"})) continue;
        syntax.children(node, [&](py::handle field, py::handle child) {
            if (!own_scope(syntax, node, field)) pending.push_back(py::reinterpret_borrow<py::object>(child));
        });
    }
    return names - global;
}

// What a module's text binds at its top level but by the class statements
// `statements` and imports (bound_at_top), the names its functions and
// classes declare global, and in any scope the names of the module whose
// objects it changes (changed_names); and apart, those whose objects it
// hands on (only_used), which whoever gets them may change: what their
// class statement made may not be what they hold. The names a function,
// class or comprehension binds for itself are its own (own_names); a del
// binds nothing else to a name.
struct OtherBindings {
    py::set bound, reaching, handed;
};

OtherBindings bound_otherwise(const Syntax &syntax, py::handle module,
                              const std::unordered_set<PyObject *> &statements) {
    OtherBindings other;
    py::set &names = other.bound;
    struct Pending {
        py::object node;
        bool top;
        // The names the scopes around it bind for themselves.
        py::set local;
    };
    std::vector<Pending> pending{{py::reinterpret_borrow<py::object>(module), true, py::set()}};
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        if (syntax.is(at.node, {"Global"})) {
            for (py::handle name : at.node.attr("names")) names.add(name);
        } else if (at.top) {
            bound_at_top(syntax, at.node, statements, names);
        }
        for (const py::object &reached : set_on(syntax, at.node))
            changed_names(syntax, reached, at.local, names, other.reaching);
        bool function = syntax.is(at.node, {"FunctionDef", "AsyncFunctionDef", "Lambda"});
        py::set inner = function ? at.local | own_names(syntax, at.node) : at.local;
        syntax.children(at.node, [&](py::handle field, py::handle child) {
            const py::set &local = function && py::str("body").equal(field) ? inner : at.local;
            bool read = syntax.is(child, {"Name"}) && syntax.is(child.attr("ctx"), {"Load"});
            bool used = only_used(syntax, at.node, field);
            if (read && !used && !local.contains(child.attr("id"))) other.handed.add(child.attr("id"));
            // An object's class taken (cls = type(module)) may be any class;
            // code run from a text may change any.
            bool hidden = syntax.is_call_of(child, "exec") || syntax.is_call_of(child, "eval");
            if (hidden || (class_of_an_object(syntax, child) && !used && !syntax.is(at.node, {"Compare"})))
                other.reaching.add(py::str("*"));
            pending.push_back({py::reinterpret_borrow<py::object>(child), at.top && !own_scope(syntax, at.node, field),
                               local});
        });
    }
    return other;
}

// The classes a module's top level binds by a class statement, by name,
// each with whether an earlier class statement binds its name too, and
// what the module binds otherwise and imports (bound_otherwise,
// imports_of: the names the class's code reads may hold other objects
// than it takes them for): a helper's code may put an object of one in a
// module's place in sys.modules (Reach::wrapped). A name its text binds
// otherwise (a function declaring it global, a loop's target, a star
// import, which may also rebind what the class reads) or whose object it
// may change or hand on (_Wrapper.__getattr__ = ..., _patch(_Wrapper))
// may hold anything, as may every class where its text sets an attribute
// of a class it reaches through an object (type(module).__getattr__ = ...).
py::dict top_classes(const Syntax &syntax, py::handle module) {
    py::dict classes;
    py::set rebound;
    std::unordered_set<PyObject *> statements;
    top_statements(syntax, module.attr("body"), [&](py::handle statement) {
        if (!syntax.is(statement, {"ClassDef"})) return;
        if (classes.contains(statement.attr("name"))) rebound.add(statement.attr("name"));
        classes[statement.attr("name")] = statement;
        statements.insert(statement.ptr());
    });
    if (classes.empty()) return classes;
    auto [other, reaching, handed] = bound_otherwise(syntax, module, statements);
    if (other.contains("*") || reaching.contains("*")) return py::dict();
    py::dict imports = imports_of(syntax, module);
    // The names the class's uses read as tests (only_used) are builtins,
    // and the builtins are this interpreter's.
    for (const char *test : {"isinstance", "issubclass", "super", "__builtins__"})
        if (other.contains(test) || imports.contains(test)) return py::dict();
    // Of several class statements of one name, only a run tells which one
    // binds it (one in each branch of an if), but where the last stands
    // right in the module's body: a function defined after it finds that
    // one whenever it runs.
    std::unordered_set<PyObject *> straight;
    for (py::handle statement : module.attr("body")) straight.insert(statement.ptr());
    py::set unsure;
    for (py::handle name : rebound)
        if (!straight.count(classes[name].ptr())) unsure.add(name);
    // What the classes read under the names of builtins may be the
    // module's own classes too (class object: ...).
    py::set bound;
    for (py::handle name : other) bound.add(name);
    for (auto [name, definition] : classes) bound.add(name);
    py::dict told;
    for (auto [name, definition] : classes)
        if (!other.contains(name) && !reaching.contains(name) && !handed.contains(name) && !imports.contains(name) &&
            !unsure.contains(name))
            told[name] = py::make_tuple(definition, rebound.contains(name), bound, imports);
    return told;
}

bool decorated_by(const Syntax &syntax, py::handle function, const char *decorator) {
    for (py::handle each : function.attr("decorator_list"))
        if (syntax.is_name(each, decorator)) return true;
    return false;
}

// Reads the calls and decorators of one module for the helpers they reach.
class HelperCalls {
public:
    HelperCalls(const Syntax &syntax, py::handle module, const FindHelper &find)
        : syntax_(syntax), module_(py::reinterpret_borrow<py::object>(module)), find_(find),
          imports_(imports_of(syntax, module)), aliases_(top_aliases(syntax, module)) {
        top_statements(syntax, module.attr("body"), [&](py::handle statement) {
            if (syntax.is(statement, {"FunctionDef", "AsyncFunctionDef", "ClassDef"}))
                own_[py::str(statement.attr("name")).cast<std::string>()] = py::reinterpret_borrow<py::object>(statement);
        });
    }

    // A decorator applied to the class or function `decorated`.
    void applied(py::handle decorator, py::handle decorated) {
        reached(decorator, "its decorator ", [&](py::handle function, bool skip_first, bool local) {
            Holds object{{Held::Kind::Object, decorated.attr("name")}};
            return arguments_given(function, skip_first, local, {object}, py::list());
        });
    }

    void called(py::handle call) {
        reached(call.attr("func"), "the helper ", [&](py::handle function, bool skip_first, bool local) {
            std::vector<Holds> positional;
            bool cut = false;
            for (py::handle argument : call.attr("args")) {
                if (syntax_.is(argument, {"Starred"})) {
                    cut = true;
                    break;
                }
                positional.push_back(handed(argument));
            }
            std::map<std::string, Holds> given =
                arguments_given(function, skip_first, local, positional, call.attr("keywords"));
            if (cut)
                for (auto &[name, holds] : given) holds = unknown();
            return given;
        });
    }

    Written written() { return written_; }

private:
    // What an argument of the module's call hands the helper: a constant,
    // the module's own name (names_own_module), or an object of its own.
    Holds handed(py::handle argument) {
        if (syntax_.is(argument, {"Constant"})) return {{Held::Kind::Constant, argument.attr("value")}};
        if (!own_name_holders_) own_name_holders_ = own_name_holders(syntax_, module_);
        if (names_own_module(syntax_, argument, *own_name_holders_)) return {{Held::Kind::OwnName}};
        if (syntax_.is(argument, {"Name"}) && own_.count(py::str(argument.attr("id")).cast<std::string>()))
            return {{Held::Kind::Object, argument.attr("id")}};
        return unknown();
    }

    // What the parameters of the helper `function` hold: what the call
    // hands them, else their defaults, which are read in the helper's own
    // module (`local`: this one; another's defaults are told only where
    // they are constants).
    std::map<std::string, Holds> arguments_given(py::handle function, bool skip_first, bool local,
                                                 const std::vector<Holds> &positional, py::handle keywords) {
        auto fallback = [&](py::handle value) {
            if (value.is_none()) return unknown();
            if (local) return handed(value);
            return syntax_.is(value, {"Constant"}) ? Holds{{Held::Kind::Constant, value.attr("value")}} : unknown();
        };
        py::object arguments = function.attr("args");
        std::vector<py::object> named;
        for (const char *group : {"posonlyargs", "args"})
            for (py::handle argument : arguments.attr(group)) named.push_back(argument.attr("arg"));
        py::list defaults = arguments.attr("defaults");
        std::map<std::string, Holds> given;
        // Parameters the call does not fill take their defaults.
        for (std::size_t i = 0; i < named.size(); ++i) {
            std::size_t from_end = named.size() - i;
            given[py::str(named[i])] =
                fallback(from_end <= defaults.size() ? py::object(defaults[defaults.size() - from_end]) : py::none());
        }
        py::list only = arguments.attr("kwonlyargs"), only_defaults = arguments.attr("kw_defaults");
        for (std::size_t i = 0; i < only.size(); ++i)
            given[py::str(only[i].attr("arg"))] = fallback(only_defaults[i]);
        std::size_t first = skip_first ? 1 : 0;
        if (first && !named.empty()) given[py::str(named[0])] = unknown();
        for (std::size_t i = 0; i < positional.size() && first + i < named.size(); ++i)
            given[py::str(named[first + i])] = positional[i];
        for (py::handle keyword : keywords) {
            if (keyword.attr("arg").is_none()) {
                for (auto &[name, holds] : given) holds = unknown();
                break;
            }
            given[py::str(keyword.attr("arg"))] = handed(keyword.attr("value"));
        }
        for (const char *single : {"vararg", "kwarg"})
            if (!arguments.attr(single).is_none()) given[py::str(arguments.attr(single).attr("arg"))] = unknown();
        return given;
    }

    // The helper `callee` names, read with what `given` makes of its
    // parameters.
    template <typename Given>
    void reached(py::handle callee, const char *role, Given given) {
        if (written_.unshown) return;
        std::vector<std::string> chain;
        py::handle part = callee;
        while (syntax_.is(part, {"Attribute"})) {
            chain.insert(chain.begin(), py::str(part.attr("attr")).cast<std::string>());
            part = part.attr("value");
        }
        if (!syntax_.is(part, {"Name"}) || chain.size() > 2) return;
        chain.insert(chain.begin(), py::str(part.attr("id")).cast<std::string>());
        for (const char *enum_helper : kEnumHelpers)
            if (chain.back() == enum_helper) return;
        auto [found, local] = helper(chain);
        if (found.is_none()) return;
        // Another module's helper comes with the aliases and the classes
        // of its module.
        py::object function = found;
        py::dict aliases = aliases_, classes;
        if (PyTuple_Check(found.ptr())) {
            function = found[py::int_(0)];
            aliases = found[py::int_(1)];
            classes = found[py::int_(2)];
        }
        if (PyUnicode_Check(function.ptr())) {
            written_.unshown = role + join(chain) + " " + py::str(function).cast<std::string>();
            return;
        }
        if (local) classes = own_classes();
        // A class method reached through its class is handed the class
        // first.
        bool skip_first = chain.size() > 1 && decorated_by(syntax_, function, "classmethod");
        std::set<int> frames{1};
        if (local) frames.insert(0);
        Written writes = Reach(syntax_, function, given(function, skip_first, local), frames, py::none(), local,
                               aliases, classes)
                             .written();
        if (writes.unshown) written_.unshown = role + join(chain) + " " + *writes.unshown;
        for (py::handle name : writes.names) written_.names.append(name);
    }

    const py::dict &own_classes() {
        if (!own_classes_) own_classes_ = top_classes(syntax_, module_);
        return *own_classes_;
    }

    static std::string join(const std::vector<std::string> &chain) {
        std::string joined;
        for (const std::string &part : chain) joined += (joined.empty() ? "" : ".") + part;
        return joined;
    }

    // The function a chain of names reaches (a FunctionDef, None where
    // none is found), and whether the module defines it itself.
    std::pair<py::object, bool> helper(const std::vector<std::string> &chain) {
        std::string key = join(chain);
        auto known = helpers_.find(key);
        if (known != helpers_.end()) return known->second;
        std::pair<py::object, bool> found{py::none(), false};
        auto own = own_.find(chain[0]);
        if (own != own_.end()) {
            found = {own_function(own->second, chain), true};
        } else if (imports_.contains(py::str(chain[0]))) {
            found = {imported_function(imports_[py::str(chain[0])], chain), false};
        }
        helpers_[key] = found;
        return found;
    }

    // A function the module defines (or a method of a class it defines)
    // whose text may reach a module's namespace.
    py::object own_function(py::handle definition, const std::vector<std::string> &chain) const {
        py::object function = py::none();
        if (chain.size() == 1 && is_function(syntax_, definition)) function = py::reinterpret_borrow<py::object>(definition);
        if (chain.size() == 2 && syntax_.is(definition, {"ClassDef"}))
            for (py::handle statement : definition.attr("body"))
                if (is_function(syntax_, statement) && py::str(chain[1]).equal(statement.attr("name")))
                    function = py::reinterpret_borrow<py::object>(statement);
        return !function.is_none() && may_reach(syntax_, function, aliases_) ? function : py::none();
    }

    // A function an import binds: from m import f (f, or f.g of a class
    // f), or a module's (import m: m.f, m.C.g, m.sub.f).
    py::object imported_function(py::handle origin, const std::vector<std::string> &chain) const {
        py::object module = origin[py::int_(0)], imported = origin[py::int_(2)];
        int level = origin[py::int_(1)].cast<int>();
        std::vector<std::string> rest(chain.begin() + 1, chain.end());
        if (!imported.is_none()) {
            std::string qualname = py::str(imported);
            if (!rest.empty()) qualname += "." + join(rest);
            py::object found = find_(module, level, qualname);
            if (!found.is_none() || rest.empty()) return found;
            // from pkg import submodule: submodule.f
            py::object submodule =
                module.is_none() ? imported : py::object(py::str(module) + py::str(".") + imported);
            return find_(submodule, level, join(rest));
        }
        // import a.b: a.b.f is f of a.b, or b.f of a.
        for (std::size_t taken = rest.size(); taken-- > 0;) {
            std::string dotted = py::str(module);
            for (std::size_t i = 0; i < taken; ++i) dotted += "." + rest[i];
            py::object found = find_(py::str(dotted), 0, join({rest.begin() + taken, rest.end()}));
            if (!found.is_none()) return found;
        }
        return py::none();
    }

    const Syntax &syntax_;
    py::object module_;
    const FindHelper &find_;
    py::dict imports_, aliases_;
    // The names the module gives its own name, once a call is read, and
    // its classes, once a helper of its own is.
    std::optional<py::set> own_name_holders_;
    std::optional<py::dict> own_classes_;
    std::map<std::string, py::object> own_;
    std::map<std::string, std::pair<py::object, bool>> helpers_;
    Written written_;
};

}  // namespace

py::tuple helper_table(const Syntax &syntax, py::handle module, py::handle source) {
    py::list lines = source.attr("splitlines")();
    py::dict functions, aliases = top_aliases(syntax, module);
    if (lines.size() > 0) {
        // Read once a function is found: most modules have none.
        std::optional<py::dict> classes;
        auto entry = [&](py::handle function) {
            if (!classes) classes = top_classes(syntax, module);
            return py::make_tuple(function, aliases, *classes);
        };
        top_statements(syntax, module.attr("body"), [&](py::handle statement) {
            if (is_function(syntax, statement) && may_reach(syntax, statement, lines, aliases))
                functions[statement.attr("name")] = entry(statement);
            if (!syntax.is(statement, {"ClassDef"})) return;
            for (py::handle method : statement.attr("body"))
                if (is_function(syntax, method) && may_reach(syntax, method, lines, aliases))
                    functions[py::str(statement.attr("name")) + py::str(".") + py::str(method.attr("name"))] =
                        entry(method);
        });
    }
    return py::make_tuple(functions, imports_of(syntax, module));
}

Written helper_writes(const Syntax &syntax, py::handle module, const std::vector<py::object> &calls,
                      const std::vector<py::object> &decorated, const FindHelper &find) {
    HelperCalls helpers(syntax, module, find);
    for (const py::object &definition : decorated)
        for (py::handle decorator : definition.attr("decorator_list"))
            if (!syntax.is(decorator, {"Call"})) helpers.applied(decorator, definition);
    for (const py::object &call : calls) helpers.called(call);
    return helpers.written();
}

void define_release_markers(py::module_ &m) {
    py::tuple entry(kEntryMarkers.size()), helper(kMarkers.size());
    for (std::size_t i = 0; i < kEntryMarkers.size(); ++i) entry[i] = py::str(kEntryMarkers[i]);
    for (std::size_t i = 0; i < kMarkers.size(); ++i) helper[i] = py::str(kMarkers[i]);
    m.attr("RELEASE_ENTRY_MARKERS") = entry;
    m.attr("RELEASE_HELPER_MARKERS") = helper;
}

py::dict entries_written(const Syntax &syntax, py::handle writer, py::handle name) {
    return Reach(syntax, writer, {}, {}, py::reinterpret_borrow<py::object>(name), false).entries_written();
}

}  // namespace standins
