// What the module's comparers share beyond the common comparer contract.
#include "linkage_audit.hpp"

#include "common/check_context.hpp"
#include "common/elf_names.hpp"
#include "common/elf_reader.hpp"
#include "common/tables.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

void log_ordinary_errors(py::handle self, const std::function<void()> &work) {
    try {
        work();
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(support::format("{}", error.value()));
    }
}

// Everything before the first "@", or the whole symbol when it has none; "f@V1" gives "f".
py::object unversioned(py::handle symbol) { return support::split(symbol, "@", 1)[0]; }

bool versioned(py::handle symbol) { return support::contains(symbol, "@"); }

// Libraries define millions of symbols between them: the name is cut at
// its "@" here rather than by a call of str.split per symbol.
void Definitions::add(py::handle symbols) {
    // Each symbol goes into exact_ as written and its unversioned name into names_, so "f@V1" adds
    // both "f@V1" and "f".
    for (py::handle symbol : symbols) {
        exact_.add(symbol);
        // A non-str entry is cut by the generic split rather than the character search.
        if (!PyUnicode_Check(symbol.ptr())) {
            names_.add(unversioned(symbol));
            continue;
        }
        const Py_ssize_t at = PyUnicode_FindChar(symbol.ptr(), '@', 0, PyUnicode_GET_LENGTH(symbol.ptr()), 1);
        // A result of -2 means the search itself raised, and the Python error is already set.
        if (at == -2) throw py::error_already_set();
        if (at < 0) {
            names_.add(symbol);
            continue;
        }
        PyObject *name = PyUnicode_Substring(symbol.ptr(), 0, at);
        if (!name) throw py::error_already_set();
        names_.add(py::reinterpret_steal<py::object>(name));
    }
}

// A versioned reference needs an exact match, while an unversioned "f" is also met by any defined
// version of f through names_.
bool Definitions::meet(py::handle reference) const {
    return exact_.contains(reference) || (!versioned(reference) && names_.contains(reference));
}

py::set weak_references(py::handle file) {
    py::set weak;
    std::string path = support::to_fs(file);
    std::shared_ptr<check_context::Context> context = check_context::current();
    elf::Cache::Shared<elf::SymbolTexts> symbols;
    {
        // The GIL is released while the ELF cache reads the file, so other Python threads can run
        // meanwhile.
        py::gil_scoped_release unlocked;
        symbols = context->elf_cache().symbol_texts(path);
    }
    for (const std::string &name : symbols->weak) weak.add(elf::name_text(name));
    return weak;
}

py::object StoredSystemSymbols::operator()(py::handle rowid, py::handle libraries) {
    py::object text = py::none();
    py::str sql = support::format(tables::kSelectExecutableSystemProvide, rowid);
    // When several rows match, the last row's text wins; no row leaves None.
    for (py::handle row : database_.attr("select_all")(sql)) text = row[py::int_(0)];
    // A text or library list that is not exactly str is returned as read, without going through
    // seen_.
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(libraries.ptr())) return text;
    return seen_.shared(libraries, text);
}

}  // namespace linkage_audit
