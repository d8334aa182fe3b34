// What a Python file of this system offers its importers, as the attribute
// scan records it (PYTHONATTRINFO): the names its __all__ lists where it
// sets one (those an importer gets), else the public names it binds other
// than by importing them; a package's face also offers what it takes with
// from-imports and the submodules bound in it.
//
// Which names a module binds is a run's to tell: a branch taken on
// hasattr() or on a flag another module sets, an optional import that fails
// here, a handler that always raises. So python3 here imports the module in
// the probes' sandbox and says what it binds (_probe_names.py, asked ahead
// for the whole scan, where the probes of the module's name import it
// anyway); the module's text only tells which of those names an import
// statement alone binds (the base's reader). Where python3 does not tell
// (the module does not import here, needs a display, runs out of time or
// memory, or what it binds cannot be read) the base's text reader answers,
// and the log names the file and why. An extension module is not asked:
// the release's side reads text only, so its names could never be held
// against the release's.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include "python_import.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace harvest_payload {
namespace python_import {

namespace {

using support::global;

// `value` where it is a list of texts.
std::optional<py::list> texts(py::handle value) {
    if (!PyList_Check(value.ptr())) return std::nullopt;
    for (py::handle item : value)
        if (!PyUnicode_Check(item.ptr())) return std::nullopt;
    return py::reinterpret_borrow<py::list>(value);
}

// What python3 said the module binds, from its names line; none, with
// `why`, where it did not tell.
std::optional<py::dict> bound(const py::str &said, py::str &why) {
    py::object found;
    try {
        found = global("json").attr("loads")(said);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    if (!found || !PyDict_Check(found.ptr())) {
        why = py::str("its probe's answer cannot be read");
        return std::nullopt;
    }
    py::dict facts = py::reinterpret_borrow<py::dict>(found);
    if (facts.contains("unread")) {
        why = py::str(facts["unread"]);
        return std::nullopt;
    }
    py::object all = facts.attr("get")("all");
    if (!texts(facts.attr("get")("names")) || !texts(facts.attr("get")("submodules")) ||
        (!all.is_none() && !texts(all))) {
        why = py::str("its probe's answer cannot be read");
        return std::nullopt;
    }
    return facts;
}

// The names the module at `path` offers, of those python3 says it binds;
// none, with `why`, where its text cannot tell which only its imports bind.
std::optional<py::list> offered(py::handle self, py::handle path, const py::dict &facts, py::str &why) {
    if (!facts["all"].is_none()) return *texts(facts["all"]);
    py::object only = self.attr("get_pyfile_import_only_names")(path);
    if (only.is_none()) {
        why = py::str("its text cannot be read to tell which names only its imports bind");
        return std::nullopt;
    }
    py::set imported(only), submodules(facts["submodules"]);
    const bool face = py::str("__init__.py").equal(support::basename(path));
    py::list kept;
    for (py::handle name : facts["names"])
        if (!imported.contains(name) || (face && submodules.contains(name))) kept.append(name);
    return kept;
}

// The key of the file in its state; none where it cannot be looked at.
std::optional<std::string> file_key(py::handle path) {
    const std::string fs_path = support::to_fs(path);
    struct stat info {};
    if (::stat(fs_path.c_str(), &info) != 0) return std::nullopt;
    return fs_path + '\0' + support::file_identity(info);
}

// What the check kept for the file: the names, or none where the text
// reader answers; nothing where it kept nothing yet.
std::optional<std::optional<std::vector<std::string>>> kept_for(check_context::ImportedNames &kept,
                                                                 const std::string &key) {
    std::lock_guard<std::mutex> lock(kept.mutex);
    auto found = kept.by_file.find(key);
    if (found == kept.by_file.end()) return std::nullopt;
    return found->second;
}

}  // namespace

py::object get_pyfile_attributes(const support::ClassRef &cls, py::object self, py::object path) {
    auto text_reader = [&] { return support::super(cls, self).attr("get_pyfile_attributes")(path); };
    if (!PyUnicode_Check(path.ptr()) || !is_source(path)) return text_reader();
    const std::optional<std::string> key = file_key(path);
    if (!key) return text_reader();
    std::shared_ptr<check_context::Context> context = check_context::current();
    check_context::ImportedNames &kept = context->imported_names();
    if (auto known = kept_for(kept, *key)) return *known ? py::object(support::texts_kept(**known)) : text_reader();

    py::str why;
    std::optional<py::list> names;
    if (std::optional<py::dict> facts = bound(names_said(self, path), why)) names = offered(self, path, *facts, why);
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        kept.by_file[*key] = names ? std::make_optional(support::kept_texts(*names)) : std::nullopt;
    }
    if (names) return *names;
    self.attr("log").attr("info")(support::format(
        "{}: python3 here does not tell what this system's file offers ({}); its names are read from its text", path,
        why));
    return text_reader();
}

}  // namespace python_import
}  // namespace harvest_payload
