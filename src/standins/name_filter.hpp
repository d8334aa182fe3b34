// The filter an enum helper is handed (enum's _convert_ picks the names of
// its source that the filter admits and writes them into a module): read
// from the release's text and decided for a name without running it, and
// the names a release file offers together with the filters whose
// admitted names it may offer too.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "standins/python_syntax.hpp"

namespace standins {

namespace py = pybind11;

// Why the filter `node` cannot be read; nothing where it can: a lambda of
// one parameter whose body tests that parameter (a text) with ==, !=, in
// and not in literals, the pure text methods (startswith, endswith,
// isupper, lower, ...), a constant index or slice of it, joined with and,
// or, not.
std::optional<std::string> unreadable_filter(const Syntax &syntax, py::handle node);

// Whether the readable filter `filter` admits `name`; true where its text
// does not decide it for that name.
bool filter_admits(const Syntax &syntax, py::handle filter, py::handle name);

// The names of a release file as the driver and the comparer take them: a
// plain list, or where `filters` are given a groundwork.FilteredNames, a
// list that also answers may_offer(name) for the names a filter admits.
py::object names_with_filters(const py::list &names, const std::vector<py::object> &filters);

// The filters a release file's names carry (none for a plain list).
std::vector<py::object> filters_of(py::handle names);

// groundwork.FilteredNames, in the module `m`.
void define_filtered_names(py::module_ &m);

}  // namespace standins
